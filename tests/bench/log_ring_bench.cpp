// Prints how many raw sing-box lines per second push_log_line takes into the ring, with the
// live stream off and on (the fake shell records each event as the real one would queue it),
// and how many heap allocations the ring itself makes: counted by replacing the global
// operator new in this program only.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "logs/log_ring.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The compiler cannot see that the operator new above is the one that made these pointers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

class CountingShell : public kivo::testing::FakeShell {
 public:
  void emit(const std::string&, const kivo::Json& payload) override {
    ++events;
    last_size += payload.size();
  }
  std::size_t events = 0;
  std::size_t last_size = 0;
};

double lines_per_second(bool streaming, const std::vector<std::string>& lines, int rounds) {
  CountingShell app;
  kivo::set_log_stream_enabled(streaming);
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& line : lines) kivo::push_log_line(app, line);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kivo::set_log_stream_enabled(false);
  return static_cast<double>(lines.size()) * rounds / secs;
}

}  // namespace

int main() {
  // Lines shaped like sing-box's own, with and without colour codes.
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    if (i % 3 == 0)
      lines.push_back("\x1b[36mINFO\x1b[0m[" + std::to_string(i) +
                      "] [1234567890 12ms] outbound/shadowsocks[proxy]: outbound connection to example.com:443");
    else if (i % 3 == 1)
      lines.push_back("+0000 2026-12-15 12:00:00 DEBUG dns: exchanged example.org. A 93.184.215.14 " + std::to_string(i));
    else
      lines.push_back("+0000 2026-12-15 12:00:00 WARN router: rule-set geosite-cn not ready, retrying " +
                      std::to_string(i));
  }
  const int rounds = 500;
  lines_per_second(false, lines, 20);  // warm the ring to capacity
  double off = lines_per_second(false, lines, rounds);
  double on = lines_per_second(true, lines, rounds);
  std::printf("push_log_line, streaming off: %.0f lines/s\n", off);
  std::printf("push_log_line, streaming on:  %.0f lines/s (one vpn-log event each)\n", on);

  // The ring alone: records already made, moved in, the ring full and wrapping many times over.
  std::size_t before = g_allocations.load();
  kivo::LogRing ring;
  std::size_t construction = g_allocations.load() - before;
  std::vector<kivo::LogLine> made;
  const std::size_t pushes = kivo::kLogRingCapacity * 50;
  made.reserve(pushes);
  for (std::size_t i = 0; i < pushes; ++i) made.push_back(kivo::make_singbox_line(lines[i % lines.size()]));
  before = g_allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (auto& line : made) ring.push(std::move(line));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t in_pushes = g_allocations.load() - before;
  std::printf("LogRing (%zu slots): %zu allocations to build, %zu in %zu pushes; %.0f pushes/s\n",
              kivo::kLogRingCapacity, construction, in_pushes, pushes, static_cast<double>(pushes) / secs);

  // The whole path per raw line (decoding, level, timestamp, the record's own strings).
  kivo::testing::FakeShell quiet;
  before = g_allocations.load();
  for (const auto& line : lines) kivo::push_log_line(quiet, line);
  std::printf("push_log_line, streaming off: %.1f allocations per line (the record's text; none by the ring)\n",
              static_cast<double>(g_allocations.load() - before) / static_cast<double>(lines.size()));
  return in_pushes == 0 ? 0 : 1;
}
