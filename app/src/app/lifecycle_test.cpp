#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "app/lifecycle.h"
#include "bridge/commands.h"
#include "fake_shell.h"
#include "window/window.h"

namespace kivo::lifecycle {
namespace {

std::optional<int> wait_for_exit(const testing::FakeShell& app) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!app.exit_code() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return app.exit_code();
}

TEST(Lifecycle, SetupBuildsTheTray) {
  testing::FakeShell app;
  on_setup(app);
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->view.tooltip, "Kivo");
}

TEST(Lifecycle, SetupCompletesWithoutAWindowIcon) {
  testing::FakeShell app;
  app.window_icon = false;
  on_setup(app);  // the missing icon only costs the tray
  EXPECT_FALSE(app.tray);
  EXPECT_FALSE(app.exit_code());
  EXPECT_TRUE(app.events().empty());
}

// The ways to quit that need no window (the shell's Ctrl+Q, action and signals call quit() too):
// each stops the session (its "vpn-stopped") and exits with 0, without touching the window.
TEST(Lifecycle, EveryWayToQuitStopsTheSessionAndExitsWithZero) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeShell&)> ask;
  } cases[] = {
      {"the tray's Quit", [](testing::FakeShell& app) { app.tray->on_menu("quit"); }},
      {"the interface's quit_app",
       [](testing::FakeShell& app) {
         std::promise<Result<Json>> replied;
         bridge::dispatch(app, "quit_app", Json::object(), [&](Result<Json> r) { replied.set_value(std::move(r)); });
         auto reply = replied.get_future().get();
         ASSERT_TRUE(reply) << reply.error();
         EXPECT_EQ(*reply, Json(nullptr));
       }},
      {"quit itself", [](testing::FakeShell& app) { quit(app); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeShell app;
    ASSERT_TRUE(build_tray(app));
    c.ask(app);
    EXPECT_EQ(wait_for_exit(app), 0);
    EXPECT_FALSE(app.events_named("vpn-stopped").empty());
    EXPECT_TRUE(app.window_calls().empty());
  }
}

}  // namespace
}  // namespace kivo::lifecycle
