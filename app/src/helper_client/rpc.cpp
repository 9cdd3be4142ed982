#include "helper_client/rpc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/build_config.h"
#include "core/utf8.h"

namespace kivo::unix_helper {
namespace {

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0
#endif

std::string sys_message(int e) { return std::generic_category().message(e); }

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // failure ignored: the exchange still runs
}


// Reads up to and including the first line feed, or to the end of the stream. False on a read
// error (errno set); with MSG_DONTWAIT, "nothing more yet" ends the line instead.
bool read_line(int fd, int flags, std::string& line) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n == 0) return true;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) return true;
  }
}

}  // namespace

Result<protocol::Response> rpc(const protocol::Request& request, const RpcOptions& options) {
  auto unreachable = [](int e) {
    return err("VPN helper not reachable (" + sys_message(e) + "). Install once: " + config::kInstallCommand +
               " (or Settings → Advanced).");
  };
  Fd sock{socket(AF_UNIX, SOCK_STREAM, 0)};
  if (sock.fd < 0) return unreachable(errno);
  fcntl(sock.fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  // No MSG_NOSIGNAL on macOS: a write to a helper that has gone must not raise SIGPIPE.
  int one = 1;
  setsockopt(sock.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options.socket_path.size() >= sizeof addr.sun_path) return unreachable(ENAMETOOLONG);
  options.socket_path.copy(addr.sun_path, options.socket_path.size());
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return unreachable(errno);

  set_timeout(sock.fd, SO_RCVTIMEO, options.timeout);
  set_timeout(sock.fd, SO_SNDTIMEO, options.timeout);

  std::string line = protocol::encode(request) + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = send(sock.fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      // The helper answers a refusal ("refusing root peer") without reading and closes; that
      // answer may already be here although the write failed.
      std::string early;
      if (read_line(sock.fd, MSG_DONTWAIT, early) && !early.empty() && is_valid_utf8(early))
        if (auto r = protocol::decode_response(protocol::trim(early))) return r;
      return err("helper write: " + sys_message(e));
    }
    off += static_cast<std::size_t>(n);
  }

  std::string answer;
  if (!read_line(sock.fd, 0, answer)) return err("helper read: " + sys_message(errno));
  // The helper closes without a line on a request it will not take; a parser's complaint about
  // empty input would tell the user nothing.
  if (protocol::trim(answer).empty()) return err("helper read: the connection closed without an answer");
  if (!is_valid_utf8(answer)) return err("helper read: stream did not contain valid UTF-8");

  auto response = protocol::decode_response(protocol::trim(answer));
  if (!response) return err("helper response: " + response.error());
  return response;
}

}  // namespace kivo::unix_helper
