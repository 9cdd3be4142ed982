#include "line_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace kivo::unix_main {

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0  // macOS: SIGPIPE is ignored by the helper instead
#endif

Result<std::string> read_line(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  std::string line;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return err("request read timed out");
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return err(std::generic_category().message(errno));
    if (ready == 0) return err("request read timed out");
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::generic_category().message(errno));
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf + 1);
    if (line.size() + chunk.size() > max_bytes) return err("request line too long");
    line.append(chunk);
    if (lf != std::string_view::npos) return line;
  }
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::generic_category().message(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kivo::unix_main
