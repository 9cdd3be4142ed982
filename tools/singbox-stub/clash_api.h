// The stand-in's Clash API: only the "/traffic" stream, with Bearer authorisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::stub {

struct ClashApiOptions {
  std::string controller = "127.0.0.1:9090";  // host:port, "[v6]:port" for IPv6
  std::string secret;                          // empty: no authorisation asked
  std::uint64_t up = 0;                        // the figures every line reports
  std::uint64_t down = 0;
};

// Listens and serves in the background; gives the error text when it cannot listen.
std::optional<std::string> start_clash_api(const ClashApiOptions& options);

}  // namespace kivo::stub
