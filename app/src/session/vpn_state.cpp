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

bool vpn_is_running(const VpnState& state) {
  // The record is left as it is: a dead core's session is ended by end_session_of, which must
  // still find the process id to know the session is its to end.
  return state.helper_pid && is_pid_alive(*state.helper_pid);
}

}  // namespace kivo
