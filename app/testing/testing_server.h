// For tests only: a loopback HTTP server whose handler writes raw bytes, one thread per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::net::testing {

// A request as the server parsed it. The handler receives it, and requests() keeps a copy of each
// one in the order the connection threads recorded them.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Compares names regardless of ASCII case, so header("content-length") finds "Content-Length".
  // When a name was sent twice, the first one received wins; a name never sent gives nullopt.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& [n, v] : headers)
      if (lower(n) == lower(std::string(name))) return v;
    return std::nullopt;
  }
};

// One accepted connection as the handler sees it.
class Connection {
 public:
  // Holds a reference to the server's stopping flag, so a Connection must not outlive its
  // LoopbackServer; serve builds a fresh one for each request on the socket.
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Loops because send may accept only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and any error or zero return drops the rest.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Waits, but returns early (false) when the server stops or the peer hangs up.
  bool wait(std::chrono::milliseconds d) {
    // Polls in 10 ms slices, so a stop or hang-up is noticed within about one slice. For example,
    // wait(500ms) while the peer closes after 30 ms returns false after roughly 30 to 40 ms.
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// A whole answer with Content-Length (and "Connection: close" unless `keep_alive`).
inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               bool keep_alive = false) {
  // For example, http_answer(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nhi"; the caller's headers come first, in their given order.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// A listening socket on 127.0.0.1 at a port the system picks; returns the socket, sets `port`.
inline int listen_on_loopback(std::uint16_t& port, int backlog = 64) {
  // The zeroed port in addr lets the kernel choose one, and getsockname reads the chosen port back
  // into the same addr.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // If any step fails, the opened socket is closed before the throw, so the caller gets either a
  // listening descriptor or an exception.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test server cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // With `keep_alive`, a connection is served request after request until the peer closes it.
  explicit LoopbackServer(Handler handler, bool keep_alive = false)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    // The listener is ready before the acceptor starts, so port() and base() are valid as soon as
    // the constructor returns.
    listener_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The acceptor is joined before workers_ is read, because only the acceptor appends to it.
  // Shutting down each open connection then makes its blocked recv return 0, so every serve loop
  // ends; the listener is closed last.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      // Kept-alive connections wait for a next request that a client's cache may never send.
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts accepted sockets, not requests; with keep_alive one connection can carry many requests.
  int connections() const { return connections_; }
  // Waits until `n` requests have been read.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // serve notifies after each recorded request. Returns false when fewer than n requests arrived
    // before the timeout.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void accept_loop() {
    // A 20 ms poll instead of a blocking accept lets the loop see stopping_ within one period.
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    {
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      // The lock orders this against the destructor's sweep: either the sweep finds fd in open_,
      // or this line sees stopping_, so no connection is left waiting.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);  // came after the destructor's sweep
    }
    std::string data;  // bytes read but not yet used
    // The first request is always read; later ones are read only with keep_alive and while not
    // stopping. Each request is recorded before the handler runs, so wait_for_requests can return
    // while the handler is still writing.
    do {
      auto req = read_request(fd, data);
      if (!req) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      cv_.notify_all();
      Connection conn(fd, stopping_);
      handler_(*req, conn);
    } while (keep_alive_ && !stopping_);
    // The lock keeps the destructor's sweep from shutting down a descriptor that has already been
    // closed here.
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // data carries bytes past one request into the next call, so pipelined requests on a kept-alive
  // connection are kept. Returns nullopt when the peer closes before a full header block has
  // arrived.
  static std::optional<ReceivedRequest> read_request(int fd, std::string& data) {
    char buf[4096];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ReceivedRequest req;
    std::string_view head(data.data(), header_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // With no line break, head is only the request line and no headers follow.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string value(colon == std::string_view::npos ? "" : line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(name, value);
      pos = end + 2;
    }
    // Without Content-Length the body is empty. A body cut short by the peer closing is returned
    // as far as it arrived.
    std::size_t content_length = 0;
    if (auto cl = req.header("Content-Length")) content_length = std::stoul(*cl);
    data.erase(0, header_end + 4);
    while (data.size() < content_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    req.body = data.substr(0, content_length);
    // For example, Content-Length 5 with 8 bytes after the headers gives a 5-byte body and leaves
    // 3 bytes in data for the next request.
    data.erase(0, std::min(content_length, data.size()));
    return req;
  }

  Handler handler_;
  bool keep_alive_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only until it is joined
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_;  // connections being served
};

}  // namespace kivo::net::testing
