// Times vpn_traffic_stats against the sing-box stand-in and counts the descriptors and threads
// the process holds before and after 1,000 calls. Run by scripts/bench-traffic.sh inside a
// network namespace of its own (127.0.0.1:9090 is fixed).
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <vector>

#include "bridge/commands.h"
#include "fake_shell.h"
#include "net/traffic.h"
#include "session/vpn_state.h"
#include "stub_session.h"

using namespace std::chrono;
using namespace kivo;

namespace {

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the directory's own descriptor
}

struct Figures {
  double median_ms, p99_ms, max_ms;
};

Figures time_calls(int n, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t = steady_clock::now();
    fn();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_traffic <singbox-stub>\n");
    return 2;
  }
  testing::TempDir dir;
  nettest::StubSingbox stub(argv[1], dir.path().string(), "bench-secret", "123456,654321");
  {
    auto state = VPN.lock();
    (*state)->helper_pid = static_cast<std::uint32_t>(stub.pid());
    (*state)->clash_secret = "bench-secret";
  }
  bool wrong = false;
  testing::FakeShell app;
  auto one = [&] {
    auto r = net::vpn_traffic_stats(app);
    if (!r || r->up != 123456 || r->down != 654321) wrong = true;
  };
  for (int i = 0; i < 20; ++i) one();  // warm-up: first use of curl, DNS-free loopback

  const int kTimed = 300;
  Figures command = time_calls(kTimed, one);
  Figures reading = time_calls(kTimed, [&] {
    if (net::read_traffic(net::kClashController, "bench-secret").up != 123456) wrong = true;
  });
  std::printf("vpn_traffic_stats, %d calls: median %.2f ms, p99 %.2f ms, max %.2f ms\n", kTimed, command.median_ms,
              command.p99_ms, command.max_ms);
  std::printf("  of which the stream reading alone: median %.2f ms, p99 %.2f ms, max %.2f ms\n", reading.median_ms,
              reading.p99_ms, reading.max_ms);

  // 1,000 calls through the bridge, four at a time on the runtime's workers, as the interface
  // would make them; counted after the runtime exists so that its pool is in both figures.
  auto via_bridge = [&](int calls) {
    std::atomic<int> pending{0};
    for (int i = 0; i < calls; ++i) {
      while (pending.load() >= 4) std::this_thread::sleep_for(microseconds(200));
      ++pending;
      bridge::dispatch(app, "vpn_traffic_stats", Json::object(), [&](Result<Json> r) {
        if (!r || (*r)["up"] != 123456) wrong = true;
        --pending;
      });
    }
    while (pending.load() > 0) std::this_thread::sleep_for(milliseconds(1));
  };
  via_bridge(8);
  std::this_thread::sleep_for(milliseconds(200));
  int fds_before = count_entries("/proc/self/fd"), threads_before = count_entries("/proc/self/task");
  auto t = steady_clock::now();
  via_bridge(1000);
  double total_s = duration<double>(steady_clock::now() - t).count();
  std::this_thread::sleep_for(milliseconds(200));
  int fds_after = count_entries("/proc/self/fd"), threads_after = count_entries("/proc/self/task");
  std::printf("1,000 calls through the bridge (4 in flight): %.2f s\n", total_s);
  std::printf("open descriptors: %d before, %d after\n", fds_before, fds_after);
  std::printf("threads: %d before, %d after\n", threads_before, threads_after);

  bool leak = fds_after > fds_before || threads_after > threads_before;
  if (wrong) std::printf("FAIL: a reading did not give the stand-in's figures\n");
  if (leak) std::printf("FAIL: descriptors or threads left behind\n");
  return wrong || leak ? 1 : 0;
}
