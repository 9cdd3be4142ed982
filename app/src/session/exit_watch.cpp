#include "session/exit_watch.h"

#include <cerrno>
#include <thread>

#ifdef __linux__
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kivo {

bool watch_exit(std::uint32_t pid, std::function<void()> on_exit) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  if (pid == 0) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno != ESRCH) return false;
    std::thread(std::move(on_exit)).detach();  // gone already
    return true;
  }
  std::thread([fd, on_exit = std::move(on_exit)] {
    // A pidfd polls readable once the process has exited, reaped or not.
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // A failed wait says nothing about the process: the caller's polling decides then.
    if (n > 0) on_exit();
  }).detach();
  return true;
#else
  (void)pid;
  (void)on_exit;
  return false;
#endif
}

}  // namespace kivo
