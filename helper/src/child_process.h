// A sing-box of the helper's session: its own child, reaped by a waiter thread the moment it exits
// (so no zombie is left for anyone's `ps -p`), or one an earlier helper started and this one took
// back, followed through a pidfd. "Has it exited" is known without polling either way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kivo::unix_main {

class ChildProcess {
 public:
  // Takes charge of a freshly forked child and starts its waiter thread; when no thread can be
  // made, kills and reaps the child and gives nullptr.
  static std::shared_ptr<ChildProcess> adopt(pid_t pid);

  // Follows a process that is not the helper's child through `pidfd` (taken over, closed by this
  // object); nullptr when no thread can be made (the descriptor is closed then).
  static std::shared_ptr<ChildProcess> follow(pid_t pid, int pidfd);

  pid_t pid() const { return pid_; }
  bool exited() const;
  // Waits until the child has exited or `timeout` has passed; true when it has exited.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Asks it to end (SIGTERM), so that sing-box takes down what it set up (the policy routing
  // rules of its TUN device outlive a forced kill); forced kill when it has not ended within
  // `grace`. Returns once it has ended.
  void stop_and_wait(std::chrono::milliseconds grace);

  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  void wait_and_reap();
  void wait_on_pidfd();
  void signal(int sig);

  const pid_t pid_;
  const int pidfd_;  // -1 for the helper's own child
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool exited_ = false;
};

}  // namespace kivo::unix_main
