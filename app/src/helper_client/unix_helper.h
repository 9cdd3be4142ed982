// The application's four helper operations, each one exchange on its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "helper_client/rpc.h"

namespace kivo::unix_helper {

// A ping answered with ok true; every failure counts as false.
bool helper_reachable();

// The process id of the sing-box the helper runs, or none. Errors: the exchange's, the
// helper's own, or "status failed".
Result<std::optional<std::uint32_t>> status_pid();

// What the helper says of the system DNS ("set", "pending", "unset", "failed: {reason}"), or none
// from a helper that does not report it. Errors as status_pid's.
Result<std::optional<std::string>> dns_state();

// Stops the helper's sing-box. Errors: the exchange's, the helper's own, or "helper stop failed".
Status stop();

// What the helper says of the kill switch ("off", "on", "blocking", "failed: {reason}"), or none
// from a helper that does not report it. Errors as status_pid's.
Result<std::optional<std::string>> kill_switch_state();

// Starts sing-box as root with its output in `log`, with the helper's kill switch when given.
// Errors: the exchange's; "helper returned ok without pid"; the helper's own (or "helper start
// failed") followed by ": " and the end of the log with every line feed turned into " | ".
Result<std::uint32_t> start(const std::filesystem::path& bin, const std::filesystem::path& config,
                            const std::filesystem::path& log,
                            std::optional<protocol::KillSwitch> kill_switch = std::nullopt);

}  // namespace kivo::unix_helper
