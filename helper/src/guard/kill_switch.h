// The kill switch of one user's sessions: the helper's nftables table, put in place at a start that
// asks for it, kept while the session lives and after sing-box dies, and removed only by its owner's
// stop or next start without it, by root, or at helper start when no session is left.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kivo::helper_guard {

// What the `kill_switch` member of the helper's answers says, given whether the session's sing-box
// runs: "off", "on", "blocking" (on, and sing-box is not running) or "failed: {reason}".
std::string guard_state(bool singbox_running);

// The uid whose table is in place, if any.
std::optional<uid_t> guard_owner();

// Before sing-box starts: puts the table for `config_text` in place for `owner` (replacing an
// older one in one transaction, so traffic stays blocked across a restart after a drop). The
// tunnel's link is not up yet, so only the servers and the fixed ways out are open. A failure
// leaves an older table as it was and reads "failed: {reason}".
void guard_begin(uid_t owner, const std::string& config_text, bool allow_lan);

// After sing-box has started: opens the tunnel's link (the one carrying the TUN inbound's address)
// once it is there, trying now and then in the background for a while.
void guard_follow_tunnel();

// A start that failed: the table goes unless it was already in place before that start (a drop
// that is still being blocked stays blocked).
void guard_start_failed();

// Removes the table (stop by the owner, a start without the kill switch, root's stop). Never fails.
void guard_end();

// At helper start, with no session: removes a table a helper that was killed left. Logs it.
void guard_remove_leftovers();

}  // namespace kivo::helper_guard
