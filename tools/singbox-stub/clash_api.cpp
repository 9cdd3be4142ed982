#include "clash_api.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "stub_log.h"

namespace kivo::stub {
namespace {

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the request head (up to the blank line), within 5 seconds and 16 KiB.
std::optional<std::string> read_head(int fd) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return std::nullopt;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > 16384) return std::nullopt;
  }
  return head;
}

std::string reply(const char* status, const std::string& type, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void serve(int fd, ClashApiOptions options) {
  auto head = read_head(fd);
  if (!head) {
    close(fd);
    return;
  }
  std::string request_line = head->substr(0, head->find("\r\n"));
  std::string authorization;
  std::size_t pos = head->find("\r\n") + 2;
  while (pos < head->size()) {
    std::size_t end = head->find("\r\n", pos);
    std::string line = head->substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(line.substr(0, colon)) == "authorization") {
      authorization = line.substr(colon + 1);
      authorization.erase(0, authorization.find_first_not_of(" \t"));
    }
  }
  std::string target;
  if (request_line.starts_with("GET ")) target = request_line.substr(4, request_line.find(' ', 4) - 4);
  std::string path = target.substr(0, target.find('?'));

  if (!options.secret.empty() && authorization != "Bearer " + options.secret) {
    send_all(fd, reply("401 Unauthorized", "application/json", "{\"message\":\"Unauthorized\"}\n"));
  } else if (path != "/traffic") {
    send_all(fd, reply("404 Not Found", "text/plain; charset=utf-8", "404 page not found\n"));
  } else {
    std::string line = "{\"up\":" + std::to_string(options.up) + ",\"down\":" + std::to_string(options.down) + "}\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    std::string chunk = size + line + "\r\n";
    bool ok = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    while (ok) {
      ok = send_all(fd, chunk);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  close(fd);
}

}  // namespace

std::optional<std::string> start_clash_api(const ClashApiOptions& options) {
  const std::string& controller = options.controller;
  auto colon = controller.rfind(':');
  if (colon == std::string::npos) return "invalid external_controller: " + controller;
  std::string host = controller.substr(0, colon);
  std::string port = controller.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return "listen tcp " + controller + ": " + gai_strerror(rc);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
    std::string message = "listen tcp " + controller + ": bind: " + std::strerror(errno);
    freeaddrinfo(found);
    if (fd >= 0) close(fd);
    return message;
  }
  freeaddrinfo(found);
  std::thread([fd, options] {
    for (;;) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve, conn, options).detach();
    }
  }).detach();
  log(Level::kInfo, "clash-api: restful api listening at " + controller);
  return std::nullopt;
}

}  // namespace kivo::stub
