/*
 * Runs posted and timed events one at a time on a single detached thread that never returns; post
 * and after queue under the mutex and then wake it.
 */
#include "state_loop.h"

#include <system_error>

namespace kivo::unix_main {

bool StateLoop::start() {
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StateLoop::post(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  wake_.notify_one();
}

void StateLoop::after(std::chrono::milliseconds delay, Event event) {
  {
    std::lock_guard lock(mu_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(event));
  }
  wake_.notify_one();
}

void StateLoop::run() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // A timer that is due is taken before any posted event.
        if (!timers_.empty() && timers_.begin()->first <= now) {
          event = std::move(timers_.begin()->second);
          timers_.erase(timers_.begin());
          break;
        }
        if (!events_.empty()) {
          event = std::move(events_.front());
          events_.pop_front();
          break;
        }
        // A spurious or early wakeup just loops and checks both queues again.
        if (timers_.empty()) wake_.wait(lock);
        else wake_.wait_until(lock, timers_.begin()->first);
      }
    }
    // The event runs outside the lock, so it may itself post events or set timers.
    event();
  }
}

}  // namespace kivo::unix_main
