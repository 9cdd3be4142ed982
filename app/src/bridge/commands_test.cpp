#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/commands.h"
#include "fake_shell.h"
#include "logs/log_ring.h"

namespace kivo::bridge {
namespace {

Result<Json> call(Shell& app, const std::string& name, Json args = Json::object()) {
  std::promise<Result<Json>> done;
  auto fut = done.get_future();
  dispatch(app, name, std::move(args), [&done](Result<Json> r) { done.set_value(std::move(r)); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return err("no reply");
  return fut.get();
}

TEST(Bridge, UnknownCommandIsRejectedByName) {
  testing::FakeShell app;
  auto r = call(app, "no_such_command");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command no_such_command not found");
}

TEST(Bridge, ArgumentErrorsNameKeyCommandAndReason) {
  testing::FakeShell app;
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {Json::object(),
       "invalid args `enabled` for command `set_log_stream_enabled`: missing required key enabled"},
      {Json{{"enabled", "yes"}},
       "invalid args `enabled` for command `set_log_stream_enabled`: invalid type: string \"yes\", expected a boolean"},
      {Json{{"enabled", 1}},
       "invalid args `enabled` for command `set_log_stream_enabled`: invalid type: integer `1`, expected a boolean"},
      {Json{{"enabled", nullptr}},
       "invalid args `enabled` for command `set_log_stream_enabled`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    set_log_stream_enabled(true);
    auto r = call(app, "set_log_stream_enabled", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.want);
    EXPECT_TRUE(LOG_STREAM_ENABLED.load()) << "a rejected call must not run the command";
  }
  set_log_stream_enabled(false);
}

TEST(Bridge, SyncCommandAnswersOnTheCallingThread) {
  testing::FakeShell app;
  auto caller = std::this_thread::get_id();
  std::thread::id replied_on;
  Json value;
  dispatch(app, "set_log_stream_enabled", Json{{"enabled", true}}, [&](Result<Json> r) {
    replied_on = std::this_thread::get_id();
    value = *r;
  });
  EXPECT_TRUE(replied_on == caller);
  EXPECT_TRUE(value.is_null());
  EXPECT_TRUE(LOG_STREAM_ENABLED.load());
  EXPECT_TRUE(call(app, "set_log_stream_enabled", Json{{"enabled", false}}));
  EXPECT_FALSE(LOG_STREAM_ENABLED.load());
}

TEST(Bridge, GetPlatformNamesTheBuildPlatform) {
  testing::FakeShell app;
  auto r = call(app, "get_platform");
  ASSERT_TRUE(r);
#if defined(__APPLE__)
  EXPECT_EQ(*r, "macos");
#else
  EXPECT_EQ(*r, "linux");
#endif
}

TEST(Bridge, ReplyEnvelope) {
  EXPECT_EQ(to_reply(Result<Json>(Json("x"))).dump(), R"({"ok":true,"value":"x"})");
  EXPECT_EQ(to_reply(Result<Json>(err("boom"))).dump(), R"({"ok":false,"error":"boom"})");
}

}  // namespace
}  // namespace kivo::bridge
