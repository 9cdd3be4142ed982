// What a helper that starts takes over from an earlier one: the socket, only when no other helper
// holds it, and (Linux) the sing-box session the earlier one wrote down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "child_process.h"
#include "core/result.h"
#include "session_record.h"

namespace kivo::unix_main {

// One helper at a time: a lock beside the socket ("{socket}.lock"), held for the helper's life (the
// kernel lets it go with the process), then any helper answering on the socket (one older than the
// lock). Gives the lock's descriptor. Errors: "another kivo-vpn-helper is running (it holds
// {lock})", "another kivo-vpn-helper answers on {socket}", "open …"/"lock …"; nothing has been
// touched then.
Result<int> claim_the_socket(const std::string& path);

#if defined(__linux__)
struct TakenBack {
  SessionRecord record;
  std::shared_ptr<ChildProcess> child;  // followed through a pidfd
};

// The sing-box written down in the state folder, when it still is that process (a pidfd opened
// first, then its id, start time, boot, uid and executable compared). One that cannot be followed
// is ended (SIGTERM, SIGKILL after `grace`): none is ever left running without a helper that owns
// it. The record goes when nothing is taken back. Logs what it did.
// `on_exit` is told when it ends.
std::optional<TakenBack> take_back_written_session(std::chrono::milliseconds grace, ChildProcess::OnExit on_exit);

// Writes the session down, so that a restarted helper takes its sing-box back instead of
// orphaning it. Logs a failure; the session goes on.
void record_session(uid_t owner, pid_t pid, const std::optional<std::string>& tun_address,
                    const std::set<int>& links_before);
#endif

}  // namespace kivo::unix_main
