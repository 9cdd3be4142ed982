// Who may use the helper beyond `ping`: the user at the machine, or a member of the group "kivo".
#pragma once

#include <sys/types.h>

#include "core/result.h"
#include "user_ops.h"

namespace kivo::unix_main {

inline constexpr const char* kAccessGroup = "kivo";

// Whether `user` belongs to the group (looked up now, so joining needs no new login).
bool in_access_group(const UserIds& user);

// Whether the process `pid` belongs to an active, local session on a seat (Linux: logind through
// sd-login), or, on macOS, `user` is the one at the console.
bool at_the_machine(const UserIds& user, pid_t pid);

enum class Access { kGroup, kSeat };

// Allowed when either holds, and by which (the group is asked first). Error: "{user} may not use
// the VPN helper: not at this machine and not in the group kivo (fix: sudo adduser {user} kivo)".
Result<Access> authorize(const UserIds& user, pid_t pid);

}  // namespace kivo::unix_main
