/*
 * Makes a starting helper the only one running and recovers the sing-box an earlier helper left.
 * claim_the_socket takes an exclusive lock beside the socket, then probes the socket for a helper
 * that answers without holding that lock. On Linux, take_back_written_session reads the session
 * record, opens a pidfd, and compares the process's current identity with the recorded one. It
 * then hands the process to ChildProcess::follow or, if that fails, ends it; record_session writes
 * the identity down for the next helper.
 */
#include "takeover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kivo::unix_main {
namespace {

std::string sys_message(int e) { return std::generic_category().message(e); }

#if defined(__linux__)
// Ends a sing-box that cannot be followed: none is ever left running without a helper that owns it.
void end_unfollowed(int pidfd, std::chrono::milliseconds grace) {
  // Signalling through the pidfd reaches this exact process, even if its pid has since been
  // reused.
  syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  pollfd p{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process exits, so no exit within grace, or a poll error,
  // leads to SIGKILL.
  if (poll(&p, 1, static_cast<int>(grace.count())) <= 0)
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  close(pidfd);
}
#endif

}  // namespace

Result<int> claim_the_socket(const std::string& path) {
  const std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return err("open " + lock_path + ": " + sys_message(errno));
  // With LOCK_NB the call fails at once with EWOULDBLOCK when another open description already
  // holds the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return err("another kivo-vpn-helper is running (it holds " + lock_path + ")");
    return err("lock " + lock_path + ": " + sys_message(e));
  }
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path skips the probe and keeps the lock.
  if (probe >= 0 && path.size() < sizeof addr.sun_path) {
    path.copy(addr.sun_path, path.size());
    // A successful connect means some process is listening on the socket; a refused or missing
    // socket leaves the claim standing.
    bool answered = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (answered) {
      close(fd);
      return err("another kivo-vpn-helper answers on " + path);
    }
  } else if (probe >= 0) {
    close(probe);
  }
  return fd;
}

#if defined(__linux__)
std::optional<TakenBack> take_back_written_session(std::chrono::milliseconds grace, ChildProcess::OnExit on_exit) {
  const std::string dir = state_dir();
  auto record = read_session_record(dir);
  if (!record) {
    std::fprintf(stderr, "session: the session written down cannot be read (%s); ignored\n", record.error().c_str());
    remove_session_record(dir);
    return std::nullopt;
  }
  // When there is no record file, there is nothing to take back and nothing to remove.
  if (!*record) return std::nullopt;
  const SessionRecord r = **record;
  // Opened before the identity is checked, so what it refers to is the process that was checked.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, r.process.pid, 0));
  auto now = pidfd >= 0 ? identify_process(r.process.pid) : std::nullopt;
  // The record is dropped when the process is gone, when its pid now belongs to another process,
  // or when it is not running as the recorded owner.
  if (!now || *now != r.process || r.process.uid != r.owner) {
    if (pidfd >= 0) close(pidfd);
    remove_session_record(dir);
    std::fprintf(stderr, "session: the sing-box an earlier run started (pid %d) is gone\n", r.process.pid);
    return std::nullopt;
  }
  // The follower gets its own descriptor, numbered 3 or above, so this pidfd can still end the
  // process if following fails.
  int watched = fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  auto child = watched >= 0 ? ChildProcess::follow(r.process.pid, watched, std::move(on_exit)) : nullptr;
  if (!child) {
    std::fprintf(stderr, "session: the sing-box an earlier run started (pid %d) cannot be followed; ending it\n",
                 r.process.pid);
    end_unfollowed(pidfd, grace);
    remove_session_record(dir);
    return std::nullopt;
  }
  close(pidfd);
  std::fprintf(stderr, "session: took back the session of uid %u (sing-box pid %d)\n", static_cast<unsigned>(r.owner),
               r.process.pid);
  return TakenBack{r, std::move(child)};
}

void record_session(uid_t owner, pid_t pid, const std::optional<std::string>& tun_address,
                    const std::set<int>& links_before) {
  auto identity = identify_process(pid);
  if (!identity) {
    // Without an identity nothing is written, so a restarted helper will find no record to take
    // back.
    std::fprintf(stderr, "session: sing-box %d cannot be identified; a restarted helper will not take it back\n", pid);
    return;
  }
  if (auto written = write_session_record(state_dir(), SessionRecord{owner, *identity, tun_address, links_before}); !written)
    std::fprintf(stderr, "session: the session could not be written down: %s\n", written.error().c_str());
}
#endif

}  // namespace kivo::unix_main
