// Plain HTTP/1.1 downloads for the real-tunnel test, as any program of the user would make them:
// straight to a host, or through a SOCKS5 proxy on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kivo::tunnel {

using Clock = std::chrono::steady_clock;

struct HttpResult {
  std::string error;  // empty on success
  int status = 0;
  std::string body;  // at most its first 4 KiB
  std::uint64_t body_bytes = 0;
  Clock::time_point first_byte;
  double seconds = 0;  // from the request to the end of the answer
};

// GET http://host/path over a fresh connection (names through the system resolver).
HttpResult http_get(const std::string& host, const std::string& path,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// GET http://ip/path through the SOCKS5 proxy (no authentication) on 127.0.0.1:proxy_port.
HttpResult http_get_via_socks(int proxy_port, const std::string& ip, const std::string& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kivo::tunnel
