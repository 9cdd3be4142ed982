#include "session/vpn_state.h"

#include "core/process.h"

namespace kivo {

VpnLock& VPN = *new VpnLock();

bool is_pid_alive(std::uint32_t pid) {
  RunOptions quiet;
  quiet.capture_stdout = false;
  quiet.capture_stderr = false;
  auto ps = run_process({"ps", "-p", std::to_string(pid)}, quiet);
  return ps.ok() && ps->success();
}

bool vpn_is_running(VpnState& state) {
  if (!state.helper_pid) return false;
  if (is_pid_alive(*state.helper_pid)) return true;
  // Only the session's own fields: restoring DNS and telling the interface belong to the teardown.
  state.helper_pid.reset();
  state.clash_secret.reset();
  return false;
}

}  // namespace kivo
