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

// `kivo-vpn-helper --stop`: as root, asks the running helper to end any user's session.
int stop_from_command_line();

inline constexpr const char* kOtherUsersSession = "another user's VPN session is running";
// "Kill switch could not be set up: {reason}; not connected"
inline constexpr const char* kKillSwitchFailedPrefix = "Kill switch could not be set up: ";
inline constexpr const char* kKillSwitchFailedSuffix = "; not connected";

// The response as one line with its line feed.
Status write_response(int fd, const protocol::Response& response);

}  // namespace kivo::unix_main
