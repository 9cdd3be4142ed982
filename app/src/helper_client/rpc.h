// One exchange with kivo-vpn-helper: connect, one request line, one response line.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "kivo/protocol.h"

namespace kivo::unix_helper {

struct RpcOptions {
  std::string socket_path = protocol::socket_path();  // KIVO_HELPER_SOCKET or the compiled-in path
  std::chrono::milliseconds timeout{10000};           // read and write time-out each
};

// The helper's answer, or one of the exchange's error texts:
// "VPN helper not reachable ({}). Install once: {install command} (or Settings → Advanced).",
// "helper write: {}", "helper read: {}", "helper response: {}".
Result<protocol::Response> rpc(const protocol::Request& request, const RpcOptions& options = {});

}  // namespace kivo::unix_helper
