#include "runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace kivo::runtime {
namespace {

// Workers run tasks that block on helper exchanges and external programs, so there are
// more of them than cores; timers wait on the io_context without occupying one.
constexpr unsigned kWorkers = 8;
constexpr unsigned kBlockingThreads = 2;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  asio::thread_pool blocking{kBlockingThreads};

  Runtime() {
    for (unsigned i = 0; i < kWorkers; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
  }
  // Process-wide and never destroyed: workers may still be running when the process exits.
};

Runtime& rt() {
  static Runtime* instance = new Runtime();
  return *instance;
}

}  // namespace

void spawn(std::function<void()> task) { asio::post(rt().io, std::move(task)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(rt().io, delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) { task(); });
}

void post_blocking(std::function<void()> task) { asio::post(rt().blocking, std::move(task)); }

}  // namespace kivo::runtime
