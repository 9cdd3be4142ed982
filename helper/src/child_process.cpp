#include "child_process.h"

#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kivo::unix_main {

std::shared_ptr<ChildProcess> ChildProcess::adopt(pid_t pid) {
  auto child = std::make_shared<ChildProcess>(pid, -1);
  try {
    std::thread([child] { child->wait_and_reap(); }).detach();
  } catch (const std::system_error&) {
    // Nothing would reap it: it is ended here and the start fails.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  return child;
}

std::shared_ptr<ChildProcess> ChildProcess::follow(pid_t pid, int pidfd) {
  auto child = std::make_shared<ChildProcess>(pid, pidfd);
  try {
    std::thread([child] { child->wait_on_pidfd(); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::wait_and_reap() {
  // Wait for the exit without reaping, then reap under the lock: while the lock is held and the
  // child is not marked exited, its pid cannot have been reused, so kill() is safe.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  cv_.notify_all();
}

void ChildProcess::wait_on_pidfd() {
  // A pidfd turns readable when its process has exited; signals through it never reach a process
  // that reused the id.
  pollfd p{pidfd_, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

void ChildProcess::signal(int sig) {
#if defined(__linux__)
  if (pidfd_ >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    return;
  }
#endif
  kill(pid_, sig);
}

bool ChildProcess::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return exited_; });
}

void ChildProcess::stop_and_wait(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  if (!exited_) signal(SIGTERM);
  // The lock is given up while waiting and held again at each check, so the pid stays ours.
  if (!cv_.wait_for(lock, grace, [this] { return exited_; })) signal(SIGKILL);
  cv_.wait(lock, [this] { return exited_; });
}

}  // namespace kivo::unix_main
