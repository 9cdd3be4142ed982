// A sing-box of the helper's session: its own child, or one an earlier helper started and this one
// took back; either way followed through a pidfd by a waiter thread that reaps its own child the
// moment it exits (so no zombie is left for anyone's `ps -p`) and reports the exit. Signals go
// through the pidfd, so they never reach a process that reused the id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo::unix_main {

class ChildProcess {
 public:
  // Called once, on the waiter thread, when the process has exited.
  using OnExit = std::function<void(const std::shared_ptr<ChildProcess>&)>;

  // Takes charge of a freshly forked child; when no pidfd or thread can be had, kills and reaps
  // the child and gives nullptr.
  static std::shared_ptr<ChildProcess> adopt(pid_t pid, OnExit on_exit = {});

  // Follows a process that is not the helper's child through `pidfd` (taken over, closed by this
  // object); nullptr when no thread can be made (the descriptor is closed then).
  static std::shared_ptr<ChildProcess> follow(pid_t pid, int pidfd, OnExit on_exit = {});

  pid_t pid() const { return pid_; }
  bool exited() const;
  // Waits until the child has exited or `timeout` has passed; true when it has exited.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Asks it to end (SIGTERM), so that sing-box takes down what it set up (the policy routing
  // rules of its TUN device outlive a forced kill); forced kill when it has not ended within
  // `grace`. Returns once it has ended.
  void stop_and_wait(std::chrono::milliseconds grace);

  ChildProcess(pid_t pid, int pidfd, bool own) : pid_(pid), pidfd_(pidfd), own_(own) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  static std::shared_ptr<ChildProcess> watch(std::shared_ptr<ChildProcess> child, OnExit on_exit);
  void wait_on_pidfd();
  void signal(int sig);

  const pid_t pid_;
  const int pidfd_;
  const bool own_;  // the helper's child: reaped here
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool exited_ = false;
};

}  // namespace kivo::unix_main
