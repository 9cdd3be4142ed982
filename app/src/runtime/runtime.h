// The asynchronous runtime: a worker pool for tasks and timers, and a pool for blocking file work.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace kivo::runtime {

// Runs `task` on a worker thread. Tasks may block (helper exchanges are blocking calls).
void spawn(std::function<void()> task);

// Runs `task` on a worker after `delay`, without holding a worker while waiting.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

// Runs `task` on the blocking pool (file reads).
void post_blocking(std::function<void()> task);

// Runs `task` on the blocking pool and returns its future.
template <class F>
auto spawn_blocking(F&& task) -> std::future<decltype(task())> {
  using R = decltype(task());
  auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
  auto fut = packaged->get_future();
  post_blocking([packaged] { (*packaged)(); });
  return fut;
}

}  // namespace kivo::runtime
