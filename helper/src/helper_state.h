// The helper's state and its one owner: the session (the tracked sing-box and a start in
// progress), the kill switch, the DNS and the connection accounting live in one loop thread
// (state_loop.h), which takes every request as an event and changes them in one order. What is
// slow (a child with the user's rights, the spawn, sing-box ending, nft, D-Bus) runs outside it
// and reports back, so a status or a stop never waits for another request's slow step.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kivo/protocol.h"
#include "user_ops.h"
#if defined(__linux__)
#include "guard/kill_switch.h"
#endif

namespace kivo::unix_main {

// A start that the asking connection's thread has prepared: the user's files read and checked,
// the kill switch's servers looked up.
struct StartPlan {
  uid_t uid = 0;
  UserIds user;
  SpawnPlan spawn;
  bool kill_switch = false;
#if defined(__linux__)
  std::optional<helper_guard::PreparedBlock> block;
  std::optional<std::string> tun_address;
#endif
};

struct StartAnswer {
  protocol::Response response;
  bool with_log_tail = false;  // read by the connection's thread, with the user's rights
};

// The answer to a start that a stop overtook before it was done (one that failed on its own says
// why): it ends, and so does anything it had set up.
inline constexpr const char* kStoppedWhileStarting = "the VPN session was stopped while it was starting";

// Once, before serving: takes back the session and block an earlier helper wrote down (Linux),
// gives back what nobody owns any more, and starts the loop. False when it cannot run.
bool state_begin();

// Connection accounting, per pool (see unix_main.cpp): false when the pool is full.
enum class Pool { kUsers, kPingOnly };
bool state_admit(uid_t uid, Pool pool);
void state_release(uid_t uid, Pool pool);

// Whose the session is: the tracked sing-box's owner, a start in progress, else (after a drop,
// when the table is all that is left of it) the kill switch's block's.
std::optional<uid_t> state_session_owner();

// Status for `uid`: the pid only for the session's owner, nothing of another user's session.
protocol::Response state_status(uid_t uid);

// Stops the session of `uid` (root, 0: any) with a start in progress, gives its DNS back and
// removes its kill switch's table; kOtherUsersSession for another's. Waits only for the changes
// already under way (each with its deadline), never for a start's child or look-ups.
protocol::Response state_stop(uid_t uid);

// The answer to a start refused before it reached the state (e.g. its kill switch's servers did
// not resolve): says so when a block still stands.
protocol::Response state_kill_switch_refusal(const std::string& reason);

// Runs a prepared start: replaces only a session of the same user (kOtherUsersSession otherwise).
StartAnswer state_start(StartPlan plan);

// The session of `owner` ends when it still is theirs (they left the machine to another user).
void state_end_if_owner_left(uid_t owner);

}  // namespace kivo::unix_main
