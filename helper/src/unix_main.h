// kivo-vpn-helper: the root service on the helper socket that starts, stops and reports sing-box
// for the local user who asks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "kivo/protocol.h"

namespace kivo::unix_main {

// The whole service. Returns (the exit status) only when it cannot start: not root, or bind failed.
int run();

// Serves one connection: peer check, one request line, one answer. The caller closes `fd`.
Status handle_client(int fd, std::chrono::milliseconds read_timeout);

// The response as one line with its line feed.
Status write_response(int fd, const protocol::Response& response);

// Validates the request and starts sing-box for the user `peer_uid`.
protocol::Response start_vpn(uid_t peer_uid, const std::string& bin, const std::string& config, const std::string& log);

// Stops whatever sing-box is tracked; never fails.
void stop_vpn();

// Forgets a tracked sing-box that has ended.
void reap_if_exited();

// `ps -p pid` succeeds.
bool is_pid_alive(std::uint32_t pid);

// The process id of the tracked sing-box, if any (after reaping an ended one).
std::optional<std::uint32_t> status_pid();

}  // namespace kivo::unix_main
