// When a session's owner has left the machine to another user: no login session of theirs is left
// and someone else has a seat's active session. Their tunnel and block must not carry or lock out
// the next user.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kivo::unix_main {

// logind's view now (sd-login): `owner` has no login session, and another uid holds the active
// session of some seat. False where logind keeps no records (nothing is known to have changed).
bool owner_has_left(uid_t owner);

// Calls `check` whenever logind's sessions, users or seats change (and every 30 s besides, for a
// system where they cannot be watched), on a thread of its own, for the helper's life. False when
// no thread could be made.
bool watch_logins(std::function<void()> check);

}  // namespace kivo::unix_main
