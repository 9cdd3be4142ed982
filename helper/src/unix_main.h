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

// Validates the request and starts sing-box for the user `peer_uid`, replacing only a session of
// theirs; on Linux with the kill switch's table when asked for (and the owner's table removed when
// not). A session, for the ownership rules, is a running sing-box or a kill switch's table.
protocol::Response start_vpn(uid_t peer_uid, const std::string& bin, const std::string& config, const std::string& log,
                             std::optional<protocol::KillSwitch> kill_switch = std::nullopt);

// Stops whatever sing-box is tracked; never fails.
void stop_vpn();

// Stops the session of `peer_uid` (root: any session) and removes its kill switch's table;
// kOtherUsersSession for another's.
protocol::Response stop_for(uid_t peer_uid);

// Forgets a tracked sing-box that has ended.
void reap_if_exited();

// The process id of the tracked sing-box when `peer_uid` started it (after reaping an ended one).
std::optional<std::uint32_t> status_pid(uid_t peer_uid);

}  // namespace kivo::unix_main
