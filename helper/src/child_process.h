// A spawned sing-box: reaped by its own waiter thread the moment it exits, so no zombie is left
// for anyone's `ps -p`, and "has it exited" is known without polling.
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

  pid_t pid() const { return pid_; }
  bool exited() const;
  // Waits until the child has exited or `timeout` has passed; true when it has exited.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;
  // Asks it to end (SIGTERM), so that sing-box takes down what it set up (the policy routing
  // rules of its TUN device outlive a forced kill); forced kill when it has not ended within
  // `grace`. Returns once it has ended.
  void stop_and_wait(std::chrono::milliseconds grace);

  explicit ChildProcess(pid_t pid) : pid_(pid) {}

 private:
  void wait_and_reap();

  const pid_t pid_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool exited_ = false;
};

}  // namespace kivo::unix_main
