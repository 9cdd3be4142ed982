/*
 * Decides whether a user may use the helper. authorize asks in_access_group first and
 * at_the_machine second, and builds the refusal message when neither holds. The group is looked up
 * by name on every call. On Linux the caller's session is found through sd-login from its pid; on
 * other systems the owner of /dev/console stands for the user at the machine.
 */
#include "access.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <systemd/sd-login.h>
#endif

namespace kivo::unix_main {

bool in_access_group(const UserIds& user) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  int rc;
  // getgrnam_r gives ERANGE when the buffer is too small, so the buffer doubles from 16 KiB up to
  // 4 MiB; an ERANGE at that size falls through as a failure.
  while ((rc = getgrnam_r(kAccessGroup, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  // A lookup error and an unknown group both mean no group access.
  if (rc != 0 || found == nullptr) return false;
  // The user's groups as the database has them now (lookup_user reads them at each request).
  if (user.gid == gr.gr_gid) return true;
  for (gid_t g : user.groups)
    if (g == gr.gr_gid) return true;
  return false;
}

bool at_the_machine(const UserIds& user, pid_t pid) {
#if defined(__linux__)
  char* session = nullptr;
  // A pid of zero or less, or a process outside any session, is never at the machine.
  if (pid <= 0 || sd_pid_get_session(pid, &session) < 0 || session == nullptr) return false;
  uid_t owner = 0;
  char* seat = nullptr;
  // The checks run in order and stop at the first that fails, so seat is only filled when the
  // session is owned by the user, active and not remote.
  bool local = sd_session_get_uid(session, &owner) >= 0 && owner == user.uid && sd_session_is_active(session) > 0 &&
               sd_session_is_remote(session) == 0 && sd_session_get_seat(session, &seat) >= 0 && seat != nullptr;
  // Both strings come from sd-login and are freed whatever the outcome; free on nullptr does
  // nothing.
  std::free(seat);
  std::free(session);
  return local;
#else
  (void)pid;
  struct stat st;
  return stat("/dev/console", &st) == 0 && st.st_uid == user.uid;
#endif
}

Result<Access> authorize(const UserIds& user, pid_t pid) {
  if (in_access_group(user)) return Access::kGroup;
  if (at_the_machine(user, pid)) return Access::kSeat;
  return err(user.name + " may not use the VPN helper: not at this machine and not in the group " + kAccessGroup +
             " (fix: sudo adduser " + user.name + " " + kAccessGroup + ")");
}

}  // namespace kivo::unix_main
