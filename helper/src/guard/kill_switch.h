// The kill switch of one user's sessions: the helper's nftables table, put in place at a start that
// asks for it, kept while the session lives, after sing-box dies, across a restart of the helper and
// a reboot (the block is written down in the state folder), and removed only by its owner's stop or
// next start without it, or by root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/result.h"
#include "config_facts.h"
#include "guard/guard_record.h"
#include "guard/guard_rules.h"
#include "resolver/tun_link.h"

namespace kivo::helper_guard {

// The kill switch's state. Owned by the helper's state loop (helper_state.h); the functions below
// that change the system (nft, the record) run outside it on a copy, one at a time in the loop's
// order, and the copy comes back as the new state.
struct GuardState {
  bool active = false;  // the table is in place
  uid_t owner = 0;
  GuardPlan plan;
  std::optional<std::string> tun_address;  // the TUN inbound's: how the tunnel's link is found
  helper_dns::LinkSet existed_before;      // links that are not the tunnel's
  std::optional<std::string> failure;
  std::optional<BlockRecord> before_start;  // the block that stood when a start began: a failed one puts it back
  // While the tunnel's link is looked for (sing-box brings it up within a second or two).
  std::optional<std::chrono::steady_clock::time_point> follow_until;
};

// How often the tunnel's link is looked for while the state follows it.
inline constexpr std::chrono::milliseconds kFollowEvery{200};

// What the `kill_switch` member of the helper's answers says, given whether the session's sing-box
// runs: "off", "on", "blocking" (on, and sing-box is not running) or "failed: {reason}".
std::string guard_state(const GuardState& g, bool singbox_running);

// The uid whose table is in place, if any.
std::optional<uid_t> guard_owner(const GuardState& g);

// The table a start asks for, made ready without touching anything: the servers' names looked up
// (in the asking connection's thread, so a slow resolver holds up no one else). Error: the reason
// (a server that does not resolve, one that is neither an address nor a name).
struct PreparedBlock {
  GuardPlan plan;
  std::optional<std::string> tun_address;
  std::string text;  // the ruleset
};
Result<PreparedBlock> guard_prepare(const unix_main::ConfigFacts& config, bool allow_lan);

// Before sing-box starts: puts the prepared table in place for `owner` (replacing an older one in
// one transaction, so traffic stays blocked across a restart after a drop), and writes the block
// down. The tunnel's link is not up yet, so only the servers and the fixed ways out are open. On
// an error (the reason: an nft error, the record not written) nothing has changed.
Status guard_begin(GuardState& g, uid_t owner, PreparedBlock block);

// After sing-box has started: opens the tunnel's link (the one carrying the TUN inbound's address)
// when it is there already, else sets follow_until: guard_follow_step tries again every
// kFollowEvery for a while. Only a link that is not in `existed_before` (taken before sing-box
// started) is the tunnel's.
void guard_follow_tunnel(GuardState& g, const helper_dns::LinkSet& existed_before);
void guard_follow_step(GuardState& g);

// A start that failed after guard_begin: the table goes unless it was already in place before that
// start (a drop that is still being blocked stays blocked).
void guard_start_failed(GuardState& g);

// Removes the table and its record (stop by the owner, a start without the kill switch, root's
// stop). Never fails.
void guard_end(GuardState& g);

// At helper start: the block that was written down goes back in place for its owner; its
// tunnel's link stays open only when `session_taken_back` (the sing-box it belonged to still runs
// and is this helper's again), and is followed again when it was not open yet. A table that no
// record owns (an older helper's) is removed. Logs what it did.
GuardState guard_restore(bool session_taken_back, const helper_dns::LinkSet& existed_before);

}  // namespace kivo::helper_guard
