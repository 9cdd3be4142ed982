/*
 * Checks `LogRing`'s ordering and eviction on small rings built directly, and checks the
 * process-wide ring through the push and command functions. `numbered` tags each record with its
 * index, so `messages` and `range` can compare the kept records as lists of "line N". The
 * streaming test clears the shared ring before and after, because `log_ring` is global.
 */
#include "logs/log_ring.h"

#include <gtest/gtest.h>

#include "fake_shell.h"

namespace kivo {
namespace {

LogLine numbered(int n) { return LogLine{std::to_string(n), "app", "info", "line " + std::to_string(n)}; }

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(LogRing, KeepsTheNewestInOrderAndEvictsTheOldest) {
  struct Case {
    std::size_t capacity;
    int pushed;
    int first_kept;
  } cases[] = {
      {3, 0, 0}, {3, 2, 0}, {3, 3, 0}, {3, 4, 1}, {3, 7, 4}, {3, 9, 6}, {1, 5, 4}, {kLogRingCapacity, 2500, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " slots, " + std::to_string(c.pushed) + " pushed");
    LogRing ring(c.capacity);
    for (int i = 0; i < c.pushed; ++i) ring.push(numbered(i));
    EXPECT_EQ(ring.capacity(), c.capacity);
    EXPECT_EQ(ring.size(), static_cast<std::size_t>(c.pushed - c.first_kept));
    EXPECT_EQ(messages(ring.snapshot()), range(c.first_kept, c.pushed));
  }
}

TEST(LogRing, ClearEmptiesItAndTheNextPushesStartAfresh) {
  LogRing ring(3);
  for (int i = 0; i < 5; ++i) ring.push(numbered(i));  // wrapped: the oldest sits mid-buffer
  ring.clear();
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_TRUE(ring.snapshot().empty());
  // Pushes 10 to 13 into 3 slots keep 11, 12 and 13, which shows that `clear` reset `oldest_` and
  // `count_` along with the slots.
  for (int i = 10; i < 14; ++i) ring.push(numbered(i));
  EXPECT_EQ(messages(ring.snapshot()), range(11, 14));
  EXPECT_EQ(ring.capacity(), 3u);
}

// A burst far past the capacity, streamed: every line goes out once, in order, and the ring
// ends holding exactly the newest ones.
TEST(LogRing, ABurstIsStreamedWholeAndTheRingKeepsItsTail) {
  testing::FakeShell app;
  clear_vpn_logs();
  set_log_stream_enabled(true);
  // 3017 lines means three full wraps plus 17, so the ring's oldest record ends up partway through
  // the buffer.
  const int burst = static_cast<int>(kLogRingCapacity) * 3 + 17;
  for (int i = 0; i < burst; ++i) push_log_line(app, "\x1b[31mERROR\x1b[0m line " + std::to_string(i));
  set_log_stream_enabled(false);
  // This line is pushed with streaming off, so it enters the ring but adds no event, and the event
  // count stays at `burst`.
  push_log_line(app, "after the stream");

  auto events = app.events_named("vpn-log");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(burst));
  // A step of 997 samples indices across every wrap; the colour codes are stripped, and the level
  // still comes from ERROR.
  for (int i = 0; i < burst; i += 997) {
    EXPECT_EQ(events[i].payload["message"], "ERROR line " + std::to_string(i));
    EXPECT_EQ(events[i].payload["level"], "error");
  }
  Json kept = get_vpn_logs();
  ASSERT_EQ(kept.size(), kLogRingCapacity);
  EXPECT_EQ(kept.front()["message"], "ERROR line " + std::to_string(burst - static_cast<int>(kLogRingCapacity) + 1));
  EXPECT_EQ(kept.back()["message"], "after the stream");
  clear_vpn_logs();
}

}  // namespace
}  // namespace kivo
