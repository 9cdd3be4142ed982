// The thread that owns the helper's state (helper_state.h): a queue of events run one at a time,
// timers, and the lane where changes to the system run outside it in the order it gave them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kivo::unix_main {

class StateLoop {
 public:
  using Event = std::function<void()>;

  // Runs the events on a thread of its own; false when none can be made. Events posted before
  // wait for it.
  bool start();

  // From any thread. An event never waits on anything slow: what is slow runs elsewhere and posts
  // its result back as another event.
  void post(Event event);
  void after(std::chrono::milliseconds delay, Event event);

  // From any thread but the loop's: runs `f` in the loop and gives its value.
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    post([done, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    });
    return answer.get();
  }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  std::multimap<std::chrono::steady_clock::time_point, Event> timers_;
};

// Changes to the system (sing-box stopped, nft, DNS, the records), one at a time on a thread of
// their own, in the order the loop asked for them. Each works on a copy of the state `S` taken as
// it begins, which becomes the loop's state again when it ends; `then` runs in the loop after.
// Only the loop touches the state itself, so no change is lost and none overlaps another.
template <class S>
class Lane {
 public:
  using Job = std::function<void(S&)>;

  Lane(StateLoop& loop, S& state) : loop_(loop), state_(state) {}

  bool start() {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Loop thread only.
  void run(Job job, StateLoop::Event then) {
    waiting_.push_back({std::move(job), std::move(then)});
    dispatch();
  }
  bool busy() const { return busy_; }

 private:
  struct Item {
    Job job;
    StateLoop::Event then;
  };

  void dispatch() {
    if (busy_ || waiting_.empty()) return;
    busy_ = true;
    Item item = std::move(waiting_.front());
    waiting_.pop_front();
    auto copy = std::make_shared<S>(state_);
    std::lock_guard lock(mu_);
    next_ = [this, copy, item = std::move(item)]() mutable {
      item.job(*copy);
      loop_.post([this, copy, then = std::move(item.then)] {
        state_ = std::move(*copy);
        busy_ = false;
        if (then) then();
        dispatch();
      });
    };
    wake_.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return static_cast<bool>(next_); });
        job = std::move(next_);
        next_ = nullptr;
      }
      job();
    }
  }

  StateLoop& loop_;
  S& state_;
  std::deque<Item> waiting_;  // loop thread only
  bool busy_ = false;         // loop thread only
  std::mutex mu_;
  std::condition_variable wake_;
  std::function<void()> next_;
};

}  // namespace kivo::unix_main
