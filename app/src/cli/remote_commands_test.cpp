#include "cli/remote_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_shell.h"

namespace kivo::remote {
namespace {

using namespace std::chrono_literals;

struct Replies {
  std::mutex mu;
  std::vector<cli::Outcome> got;
  Reply sink() {
    return [this](const cli::Outcome& o) {
      std::lock_guard lock(mu);
      got.push_back(o);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(RemoteCommands, TheInterfaceAnswersOnceThroughItsId) {
  testing::FakeShell app;
  Replies replies;
  int shown = 0, quits = 0;
  run(app, {"--connect", "jp", "--mode", "smart"}, replies.sink(), [&] { ++shown; }, [&] { ++quits; });
  auto events = app.events_named("remote-command");
  ASSERT_EQ(events.size(), 1u);
  const Json& sent = events[0].payload;
  EXPECT_EQ(sent["command"], "connect");
  EXPECT_EQ(sent["region"], "jp");
  EXPECT_EQ(sent["mode"], "smart");
  ASSERT_TRUE(sent["id"].is_number_unsigned());
  auto id = sent["id"].get<std::uint64_t>();
  ASSERT_EQ(pending().size(), 1u) << "a late interface finds it";
  EXPECT_EQ(pending()[0]["id"], id);

  EXPECT_EQ(replies.size(), 0u) << "answered before the interface said anything";
  EXPECT_TRUE(answer(id, Json{{"ok", true}, {"line", "Connected · Japan (Tokyo) · Smart"}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.got[0].exit_code, cli::kDone);
  EXPECT_EQ(replies.got[0].out, "Connected · Japan (Tokyo) · Smart\n");
  EXPECT_FALSE(answer(id, Json{{"ok", true}})) << "a second answer";
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(shown + quits, 0);
}

TEST(RemoteCommands, ShowQuitUsageAndTheTimeLimitAreAnsweredWithoutTheInterface) {
  testing::FakeShell app;
  Replies replies;
  int shown = 0, quits = 0;
  auto show = [&] { ++shown; };
  auto quit = [&] { ++quits; };
  run(app, {"--show"}, replies.sink(), show, quit);
  run(app, {"--quit"}, replies.sink(), show, quit);
  run(app, {"--connect", "--mode", "fast"}, replies.sink(), show, quit);
  run(app, {"--hidden"}, replies.sink(), show, quit);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(replies.got[0].exit_code, cli::kDone);
  EXPECT_EQ(replies.got[1].exit_code, cli::kDone);
  EXPECT_EQ(replies.got[2].exit_code, cli::kUsage);
  EXPECT_NE(replies.got[2].err.find("--mode is global, smart or selective"), std::string::npos) << replies.got[2].err;
  EXPECT_EQ(replies.got[3].exit_code, cli::kUsage);
  EXPECT_TRUE(app.events_named("remote-command").empty());

  run(app, {"--disconnect", "--timeout", "1"}, replies.sink(), show, quit);
  auto id = app.events_named("remote-command").at(0).payload["id"].get<std::uint64_t>();
  for (int i = 0; i < 40 && replies.size() < 5; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(replies.size(), 5u) << "no answer at the time limit";
  EXPECT_EQ(replies.got[4].exit_code, cli::kFailed);
  EXPECT_NE(replies.got[4].err.find("gave up after 1 s"), std::string::npos);
  EXPECT_FALSE(answer(id, Json{{"ok", true}})) << "an answer after the limit";
  EXPECT_EQ(replies.size(), 5u);
}

}  // namespace
}  // namespace kivo::remote
