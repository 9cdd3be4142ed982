#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kivo::unix_main {

std::shared_ptr<ChildProcess> ChildProcess::adopt(pid_t pid) {
  auto child = std::make_shared<ChildProcess>(pid);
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
  if (!exited_) kill(pid_, SIGTERM);
  // The lock is given up while waiting and held again at each check, so the pid stays ours.
  if (!cv_.wait_for(lock, grace, [this] { return exited_; })) kill(pid_, SIGKILL);
  cv_.wait(lock, [this] { return exited_; });
}

}  // namespace kivo::unix_main
