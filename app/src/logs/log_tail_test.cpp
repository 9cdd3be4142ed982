#include "logs/log_tail.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "fake_helper.h"
#include "fake_shell.h"
#include "logs/log_ring.h"
#include "session/exit_watch.h"
#include "session/vpn_state.h"

extern char** environ;

namespace kivo {
namespace {

using Lines = std::vector<std::string>;

void append(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

TEST(LogFileReader, SplitsCompleteLinesOnBytesAndKeepsTheRestForTheNextPass) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  EXPECT_EQ(reader.poll(), Lines{}) << "a missing file yields nothing";

  append(log, "a\r\r\nb");
  EXPECT_EQ(reader.poll(), Lines{"a"});
  append(log, "c\n\n\r\r\n");
  EXPECT_EQ(reader.poll(), Lines{"bc"}) << "empty and carriage-return-only lines give no record";
  EXPECT_EQ(reader.poll(), Lines{}) << "lines already pushed are never pushed again";

  append(log, "one\ntwo\nthree\n");
  EXPECT_EQ(reader.poll(), (Lines{"one", "two", "three"}));
}

TEST(LogFileReader, AnInvalidByteOrACutCharacterDoesNotStopTheTail) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  // A stray byte, then a character cut by the writer in the middle.
  append(log, "bad \xff byte\nhalf \xc3");
  EXPECT_EQ(reader.poll(), Lines{"bad \xff byte"});
  append(log, "\xa9 done\nnext\n");
  EXPECT_EQ(reader.poll(), (Lines{"half \xc3\xa9 done", "next"}));
}

TEST(LogFileReader, TheUnterminatedRestIsTrimmed) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  append(log, "done\n  last words \t");
  EXPECT_EQ(reader.poll(), Lines{"done"});
  EXPECT_EQ(reader.take_rest(), "last words");
  EXPECT_EQ(reader.take_rest(), "");
}

TEST(LogFileReader, FollowsTheFileItOpenedNotANewOneAtThePath) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  append(log, "old\n");
  LogFileReader reader(log);
  ASSERT_TRUE(reader.open());
  // The next session's start replaces the log.
  std::filesystem::remove(log);
  append(log, "new start-up line\n");
  EXPECT_EQ(reader.poll(), Lines{"old"});
  EXPECT_EQ(reader.poll(), Lines{});
}

// A process of our own that stands in for a core: `sleep`, ended by kill.
struct Core {
  pid_t pid = 0;
  Core() {
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("cannot start sleep");
  }
  void end() {
    if (pid == 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~Core() { end(); }
};

std::vector<std::string> singbox_messages() {
  std::vector<std::string> out;
  for (const auto& l : log_ring().snapshot())
    if (l.source == "sing-box") out.push_back(l.message);
  return out;
}

TEST(WatchExit, CallsBackOnceWhenAnyProcessEnds) {
  Core core;
  std::atomic<int> calls{0};
  ASSERT_TRUE(watch_exit(static_cast<std::uint32_t>(core.pid), [&] { ++calls; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0) << "called while the process lives";
  core.end();
  for (int i = 0; i < 100 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
}

// A core that dies ends its session when it dies, not at the tail's next pass (2 s); and the tail
// of a session before never pushes the next session's lines: the reconnect that showed the
// start-up block twice (the old tail, at the old file's length, read the new file from there).
TEST(LogFileTail, ADeathEndsTheSessionAtOnceAndAReconnectShowsEachLineOnce) {
  testing::TempDir dir;
  testing::FakeShell app(dir.path());
  testing::FakeHelper helper({R"({"ok":true})", R"({"ok":true})", R"({"ok":true})"});
  clear_vpn_logs();
  auto log = dir.path() / "sing-box.log";

  Core first;
  append(log, "first session\n");
  {
    auto state = VPN.lock();
    ASSERT_TRUE(state.ok());
    (*state)->helper_pid = static_cast<std::uint32_t>(first.pid);
  }
  ensure_log_file_tail(app, log, static_cast<std::uint32_t>(first.pid));

  // A reconnect: the record moves on, a new log replaces the old one and the new core starts,
  // while the first core is still ending.
  Core second;
  {
    auto state = VPN.lock();
    ASSERT_TRUE(state.ok());
    (*state)->helper_pid = static_cast<std::uint32_t>(second.pid);
  }
  std::filesystem::remove(log);
  append(log, "second session start-up 1\nsecond session start-up 2\n");
  ensure_log_file_tail(app, log, static_cast<std::uint32_t>(second.pid));
  first.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(app.events_named("vpn-stopped").empty()) << "the first core's end ended the second session";

  append(log, "second session last words\n");
  second.end();
  EXPECT_TRUE(app.wait_for_event("vpn-stopped", 1, std::chrono::milliseconds(1500)))
      << "the core's death was not noticed before the tail's next pass";
  EXPECT_EQ(singbox_messages(), (Lines{"first session", "second session start-up 1", "second session start-up 2",
                                       "second session last words"}));
  auto state = VPN.lock();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE((*state)->helper_pid.has_value());
}

}  // namespace
}  // namespace kivo
