// The VPN session controller: start, stop, status, teardown and reconciliation of helper-run sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "kivo/protocol.h"

namespace kivo {

class Shell;

// Commands. With `kill_switch` (Linux) the helper blocks traffic outside the tunnel from the start
// until stop_vpn, a drop included: a core that dies leaves the block in place.
Status start_vpn(Shell& app, const std::string& config_json,
                 std::optional<protocol::KillSwitch> kill_switch = std::nullopt);
Status stop_vpn(Shell& app);
Result<std::string> vpn_status(Shell& app);  // "running" or "stopped"

// The system DNS as the Network card shows it: {"state": "set" | "pending" | "unset" | "failed",
// "reason": text or null}. macOS: whether the pinned service holds the tunnel address. Linux: what
// the helper reports for the tunnel's link.
Result<Json> vpn_dns_status(Shell& app);

// The kill switch as the Network card shows it: {"state": "off" | "on" | "blocking" | "failed",
// "reason": text or null}, from the helper's status answer ("blocking": on while no core runs).
Result<Json> vpn_kill_switch_status(Shell& app);

// Ends a helper-run session and restores DNS; never fails.
void teardown_helper_vpn(Shell& app);
// The end of a dead core's session: when the record still names `pid`, forget it, log what
// the core last wrote and tear the session down (DNS, "vpn-stopped"). Whoever notices first
// calls it; the others find the record moved on, so the session ends once.
void end_session_of(Shell& app, std::uint32_t pid);
// A session ended without the user asking (its core died, or went with the helper): a desktop
// notification says so with `said`, what the core last wrote (redacted), and the event
// "vpn-dropped" {"reason": that text or null} follows the teardown's "vpn-stopped", so the
// interface can try again. A stop somebody asked for announces nothing.
void announce_drop(Shell& app, const std::string& said);
inline constexpr std::size_t kDropReasonLimit = 300;
// Whether the recorded session's sing-box is alive; one found dead is ended here before the
// answer. Never call it while holding the session lock (it may take it).
Result<bool> session_alive(Shell& app);
// Aligns the record with what the helper runs; never fails.
void reconcile_helper_vpn(Shell& app);

// The text shown when the helper does not answer before a start.
std::string helper_missing_message();

}  // namespace kivo
