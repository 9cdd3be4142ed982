#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_shell.h"
#include "window/window.h"

namespace kivo {
namespace {

using testing::FakeShell;
using Strings = std::vector<std::string>;

std::vector<Json> visible_payloads(const FakeShell& app) {
  std::vector<Json> out;
  for (const auto& e : app.events_named("main-window-visible")) out.push_back(e.payload);
  return out;
}

std::optional<int> wait_for_exit(const FakeShell& app) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!app.exit_code() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return app.exit_code();
}

TEST(Tray, BuildsShowAndQuitWithTooltip) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  ASSERT_TRUE(app.tray);
  ASSERT_EQ(app.tray->menu.size(), 2u);
  EXPECT_EQ(app.tray->menu[0].id, "show");
  EXPECT_EQ(app.tray->menu[0].text, "Show Kivo");
  EXPECT_EQ(app.tray->menu[1].id, "quit");
  EXPECT_EQ(app.tray->menu[1].text, "Quit");
  EXPECT_EQ(app.tray->tooltip, "Kivo");
  EXPECT_TRUE(app.tray->on_menu);
}

TEST(Tray, WithoutWindowIconThereIsNoTray) {
  FakeShell app;
  app.window_icon = false;
  auto r = build_tray(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing window icon");
  EXPECT_FALSE(app.tray);
}

TEST(Tray, ShowShowsFocusesAndAnnouncesEachTime) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("show");
  app.tray->on_menu("show");  // already visible: announced again
  EXPECT_EQ(app.window_calls(), (Strings{"show", "focus", "show", "focus"}));
  EXPECT_EQ(visible_payloads(app), (std::vector<Json>{true, true}));
}

TEST(MainWindow, ASecondStartShowsFocusesAndAnnouncesTheWindow) {
  FakeShell app;
  handle_second_start(app);
  EXPECT_EQ(app.window_calls(), (Strings{"show", "focus"}));
  EXPECT_EQ(visible_payloads(app), std::vector<Json>{true});
}

TEST(Tray, UnknownMenuIdIsIgnored) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("settings");
  app.tray->on_menu("");
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_TRUE(app.events().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(app.exit_code());
}

TEST(Tray, QuitExitsWithZeroFromARuntimeTask) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("quit");
  EXPECT_EQ(wait_for_exit(app), 0);
  EXPECT_TRUE(app.window_calls().empty());
}

TEST(MainWindow, CloseHidesWhereATrayHostCanBringItBackAndMinimisesElsewhere) {
  struct Case {
    bool tray_host;
    const char* call;
  } cases[] = {{true, "hide"}, {false, "minimize"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeShell app;
    app.tray_host = c.tray_host;
    EXPECT_EQ(handle_main_window_event(app, WindowEvent::CloseRequested), CloseAction::Prevent);
    EXPECT_EQ(app.window_calls(), Strings{c.call});
    EXPECT_EQ(visible_payloads(app), std::vector<Json>{false});
    EXPECT_FALSE(app.exit_code());
  }
}

TEST(MainWindow, ATrayHostGoingMinimisesOnlyAHiddenWindow) {
  struct Case {
    const char* name;
    bool hidden_first;
    bool present;
    Strings calls_after;
  } cases[] = {
      {"goes while hidden", true, false, {"minimize"}},
      {"goes while shown", false, false, {}},
      {"comes while hidden", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell app;
    if (c.hidden_first) ASSERT_EQ(handle_main_window_event(app, WindowEvent::CloseRequested), CloseAction::Prevent);
    auto before = app.window_calls().size();
    handle_tray_host_change(app, c.present);
    auto calls = app.window_calls();
    EXPECT_EQ(Strings(calls.begin() + static_cast<long>(before), calls.end()), c.calls_after);
    EXPECT_EQ(app.is_main_window_hidden(), c.hidden_first && c.present);
  }
}

TEST(MainWindow, FocusGainIsAnnouncedWithNullEachTime) {
  FakeShell app;
  EXPECT_EQ(handle_main_window_event(app, WindowEvent::FocusGained), CloseAction::Proceed);
  EXPECT_EQ(handle_main_window_event(app, WindowEvent::FocusGained), CloseAction::Proceed);
  auto focused = app.events_named("main-window-focused");
  ASSERT_EQ(focused.size(), 2u);
  EXPECT_TRUE(focused[0].payload.is_null());
  EXPECT_TRUE(focused[1].payload.is_null());
  EXPECT_TRUE(app.window_calls().empty());
}

TEST(MainWindow, FocusLossAndOtherEventsAreIgnored) {
  FakeShell app;
  EXPECT_EQ(handle_main_window_event(app, WindowEvent::FocusLost), CloseAction::Proceed);
  EXPECT_EQ(handle_main_window_event(app, WindowEvent::Other), CloseAction::Proceed);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.window_calls().empty());
}

}  // namespace
}  // namespace kivo
