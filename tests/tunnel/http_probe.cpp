/*
 * Makes one plain HTTP/1.1 GET with Connection: close, either straight to a host (http_get) or
 * through a SOCKS5 proxy on loopback (http_get_via_socks), and times it. Both open a TCP socket
 * with send and receive timeouts, set up the connection, then pass the connected descriptor to
 * exchange. exchange sends the request, reads until the peer closes, takes the status from the
 * status line, counts every body byte and keeps only the first 4 KiB of the body. The clock starts
 * before name resolution or the proxy handshake, so seconds includes them.
 */
#include "http_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivo::tunnel {
namespace {

// Each timeout bounds one send or recv call on its own, not the whole download.
int open_socket(std::chrono::milliseconds timeout, int family = AF_INET) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// One send call; a partial send counts as a failure.
bool send_all(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Repeats recv until exactly n bytes are in. A close (0) or an error or timeout (negative) gives
// false.
bool receive_exactly(int fd, unsigned char* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Sends the request on the connected `fd`, reads the answer to its end and closes `fd`.
HttpResult exchange(int fd, const std::string& host, const std::string& path, Clock::time_point t0) {
  HttpResult r;
  // With Connection: close the server ends the connection after its answer, which is how the loop
  // below knows the answer is complete.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, req)) {
    r.error = std::string("send: ") + std::strerror(errno);
    close(fd);
    return r;
  }
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool in_body = false;
  bool first = true;
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      r.error = std::string("receive: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // first_byte marks the first data of any kind, header or body.
    if (first) r.first_byte = Clock::now(), first = false;
    // Header bytes collect in head until the blank line; whatever followed it in the same reads is
    // the start of the body.
    if (!in_body) {
      head.append(buf.data(), static_cast<std::size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      std::string rest = head.substr(end + 4);
      // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200.
      r.status = std::atoi(head.c_str() + head.find(' ') + 1);
      r.body_bytes += rest.size();
      r.body += rest.substr(0, 4096);
      continue;
    }
    r.body_bytes += static_cast<std::size_t>(n);
    // The body stays at most 4096 bytes while body_bytes counts everything: reads of 3000 and then
    // 2000 body bytes keep 4096 and count 5000.
    if (r.body.size() < 4096) r.body.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - r.body.size()));
  }
  close(fd);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A peer that closed without sending anything gets its own message. Any status other than 200 is
  // an error even when a body came.
  if (r.error.empty() && r.status == 0 && head.empty()) r.error = "empty reply from " + host + path;
  if (r.error.empty() && r.status != 200) r.error = "status " + std::to_string(r.status) + " from " + host + path;
  return r;
}

}  // namespace

HttpResult http_get(const std::string& host, const std::string& path, std::chrono::milliseconds timeout) {
  HttpResult r;
  auto t0 = Clock::now();
  // Names and IPv4 addresses go over IPv4; an IPv6 address (written plain) over IPv6.
  const bool v6 = host.find(':') != std::string::npos;
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  // The port is always 80, and only the first address getaddrinfo returns is tried.
  if (int rc = getaddrinfo(host.c_str(), "80", &hints, &ai); rc != 0) {
    r.error = "resolve " + host + ": " + gai_strerror(rc);
    return r;
  }
  int fd = open_socket(timeout, hints.ai_family);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  if (rc != 0) {
    r.error = "connect " + host + ": " + std::strerror(errno);
    close(fd);
    return r;
  }
  // An IPv6 host goes in brackets in the Host header.
  return exchange(fd, v6 ? "[" + host + "]" : host, path, t0);
}

HttpResult http_get_via_socks(int proxy_port, const std::string& ip, const std::string& path, std::chrono::milliseconds timeout) {
  HttpResult r;
  auto t0 = Clock::now();
  in_addr target{};
  // Only an IPv4 target is accepted, since the CONNECT request below uses address type 1.
  if (inet_pton(AF_INET, ip.c_str(), &target) != 1) {
    r.error = "not an IPv4 address: " + ip;
    return r;
  }
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = open_socket(timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
    r.error = "connect to the proxy on port " + std::to_string(proxy_port) + ": " + std::strerror(errno);
    close(fd);
    return r;
  }
  // Greeting (version 5, one method: none), then CONNECT to the IPv4 address on port 80.
  unsigned char reply[4 + 255 + 2];
  // Version 5, CONNECT, reserved 0, address type 1, the 4 address bytes, then port 80 as two
  // big-endian bytes.
  std::string connect_request = {5, 1, 0, 1};
  connect_request.append(reinterpret_cast<const char*>(&target), 4);
  connect_request += std::string{0, 80};
  // The answer names the proxy's bound address in one of three forms, and its port.
  auto bound_address_read = [&] {
    // Type 1 has 4 address bytes, type 4 has 16, and type 3 has a length byte and then that many
    // bytes. Two port bytes follow in each case; any other type fails.
    std::size_t length = reply[3] == 1 ? 4 : reply[3] == 4 ? 16 : 0;
    if (reply[3] == 3) {
      if (!receive_exactly(fd, reply + 4, 1)) return false;
      length = reply[4];
    }
    return (reply[3] == 1 || reply[3] == 3 || reply[3] == 4) && receive_exactly(fd, reply + 4, length + 2);
  };
  // The greeting's answer must be version 5 with method 0, and the CONNECT answer's second byte
  // must be 0. The steps run in order and stop at the first failure.
  if (!send_all(fd, std::string{5, 1, 0}) || !receive_exactly(fd, reply, 2) || reply[0] != 5 || reply[1] != 0 ||
      !send_all(fd, connect_request) || !receive_exactly(fd, reply, 4) || reply[1] != 0 || !bound_address_read()) {
    r.error = "the SOCKS5 proxy on port " + std::to_string(proxy_port) + " refused or failed the connection to " + ip;
    close(fd);
    return r;
  }
  return exchange(fd, ip, path, t0);
}

}  // namespace kivo::tunnel
