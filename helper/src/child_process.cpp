/*
 * Follows a sing-box process through its pidfd. adopt and follow build the object, and watch
 * starts a detached waiter thread that blocks until the pidfd turns readable. For the helper's own
 * child the thread also reaps it, then sets exited_ under the mutex and wakes every waiter.
 * exited, wait_for_exit and stop_and_wait all read that flag under the same mutex.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace kivo::unix_main {

std::shared_ptr<ChildProcess> ChildProcess::watch(std::shared_ptr<ChildProcess> child, OnExit on_exit) {
  try {
    // The thread keeps its own shared_ptr, so the object outlives every other owner until on_exit
    // has returned.
    std::thread([child, on_exit = std::move(on_exit)] {
      child->wait_on_pidfd();
      if (on_exit) on_exit(child);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be made.
    return nullptr;
  }
  return child;
}

std::shared_ptr<ChildProcess> ChildProcess::adopt(pid_t pid, OnExit on_exit) {
  // pidfd_open gives -1 on failure, and then no object is built at all.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  auto child = pidfd >= 0 ? watch(std::make_shared<ChildProcess>(pid, pidfd, true), std::move(on_exit)) : nullptr;
  if (!child) {
    // Nothing would follow it: it is ended here and the start fails. Still unreaped, the pid is
    // this child's.
    kill(pid, SIGKILL);
    // waitpid is retried on EINTR so the killed child is reaped and leaves no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return child;
}

std::shared_ptr<ChildProcess> ChildProcess::follow(pid_t pid, int pidfd, OnExit on_exit) {
  auto child = watch(std::make_shared<ChildProcess>(pid, pidfd, false), std::move(on_exit));
  // Without an object nothing owns the descriptor, so it is closed here.
  if (!child) close(pidfd);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) close(pidfd_);
}

void ChildProcess::wait_on_pidfd() {
  // A pidfd turns readable when its process has exited.
  pollfd p{pidfd_, POLLIN, 0};
  // A timeout of -1 blocks until the process exits; EINTR only restarts the wait.
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  if (own_) {
    siginfo_t info{};
    // Only the helper's own child can be reaped; a followed process is reaped by its parent.
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  // The flag is set under the mutex, so a waiter that checks it cannot miss the notify.
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

void ChildProcess::signal(int sig) { syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0); }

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
  // The wait ends early if the process exits; after `grace` it is killed outright.
  if (!cv_.wait_for(lock, grace, [this] { return exited_; })) signal(SIGKILL);
  // The final wait has no time limit.
  cv_.wait(lock, [this] { return exited_; });
}

}  // namespace kivo::unix_main
