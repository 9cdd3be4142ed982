/*
 * Drives the tray and main-window handlers against a FakeShell, which records window calls,
 * emitted events, the tray spec and any exit code. Each test checks both what the shell was asked
 * to do and which events the interface was told about. Each case builds a fresh FakeShell, so no
 * window or tray state carries from one case to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_shell.h"
#include "window/window.h"

namespace kivo {
namespace {

using testing::FakeShell;
using Strings = std::vector<std::string>;

// Keeps only the payloads of "main-window-visible" events, in emission order, so tests compare the
// sequence of true/false announcements.
std::vector<Json> visible_payloads(const FakeShell& app) {
  std::vector<Json> out;
  for (const auto& e : app.events_named("main-window-visible")) out.push_back(e.payload);
  return out;
}

// Polls every 5 ms for up to 10 seconds, because the exit code is polled rather than read at once
// after quit. If it never comes, nullopt is returned and the comparison with 0 fails.
std::optional<int> wait_for_exit(const FakeShell& app) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!app.exit_code() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return app.exit_code();
}

TEST(Tray, BuildsShowAndQuitWithTooltipBeforeTheInterfaceReports) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  ASSERT_TRUE(app.tray);
  // Before any state is reported, the view comes from a default TrayState: the disconnected icon,
  // a bare tooltip, and only Show and Quit with no Connect item.
  EXPECT_EQ(app.tray->view, (TrayView{"kivo-disconnected", "Kivo", {{"show", "Show Kivo"}, {"quit", "Quit"}}}));
  EXPECT_TRUE(app.tray->on_menu);
}

// Each case shows how one reported state maps to icon, tooltip and menu. The region label is
// always a disabled item, and Connect is disabled with no region, when the interface cannot
// connect, or while connecting. Rates are left out for Reconnecting and Error even when given.
// Worked example: 1536 bytes/s is 1.5 KB and shows as "↓ 1.5KB/s", and 200 shows as "↑ 200B/s".
TEST(Tray, ShowsTheReportedConnection) {
  using Items = std::vector<TrayMenuItem>;
  const TrayMenuItem show{"show", "Show Kivo"}, quit{"quit", "Quit"};
  struct Case {
    const char* name;
    TrayState state;
    TrayView want;
  } cases[] = {
      {"disconnected, a region chosen",
       {TrayConnection::Disconnected, "Frankfurt", true, {}, {}},
       {"kivo-disconnected", "Kivo: Disconnected · Frankfurt",
        Items{{"region", "Frankfurt", false}, {"connect", "Connect"}, show, quit}}},
      {"disconnected, no region yet: nothing to connect to",
       {TrayConnection::Disconnected, "", true, {}, {}},
       {"kivo-disconnected", "Kivo: Disconnected", Items{{"connect", "Connect", false}, show, quit}}},
      {"disconnected, the interface cannot connect (no helper, say)",
       {TrayConnection::Disconnected, "Frankfurt", false, {}, {}},
       {"kivo-disconnected", "Kivo: Disconnected · Frankfurt",
        Items{{"region", "Frankfurt", false}, {"connect", "Connect", false}, show, quit}}},
      {"connecting: Connect waits",
       {TrayConnection::Connecting, "Tokyo", true, {}, {}},
       {"kivo-connecting", "Kivo: Connecting · Tokyo",
        Items{{"region", "Tokyo", false}, {"connect", "Connect", false}, show, quit}}},
      {"reconnecting after a drop: said in words, and Disconnect ends the tries",
       {TrayConnection::Reconnecting, "Tokyo", true, 5.0, 5.0},
       {"kivo-connecting", "Kivo: Reconnecting… · Tokyo",
        Items{{"region", "Tokyo", false}, {"disconnect", "Disconnect"}, show, quit}}},
      {"connected with rates",
       {TrayConnection::Connected, "Tokyo", true, 1536.0, 200.0},
       {"kivo-connected", "Kivo: Connected · Tokyo · ↓ 1.5KB/s ↑ 200B/s",
        Items{{"region", "Tokyo", false}, {"disconnect", "Disconnect"}, show, quit}}},
      {"connected, rates not measured (window hidden)",
       {TrayConnection::Connected, "Tokyo", true, {}, {}},
       {"kivo-connected", "Kivo: Connected · Tokyo",
        Items{{"region", "Tokyo", false}, {"disconnect", "Disconnect"}, show, quit}}},
      {"a failed connect: rates never shown, Connect again",
       {TrayConnection::Error, "Tokyo", true, 5.0, 5.0},
       {"kivo-error", "Kivo: Connection failed · Tokyo",
        Items{{"region", "Tokyo", false}, {"connect", "Connect"}, show, quit}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell app;
    ASSERT_TRUE(build_tray(app));
    ASSERT_TRUE(set_tray_state(app, c.state));
    EXPECT_EQ(app.tray->view, c.want);
    // Setting the tray state changes only the tray; it emits no event to the interface.
    EXPECT_TRUE(app.events().empty());
  }
}

// No build_tray call came first, so the FakeShell has no tray and update_tray fails.
TEST(Tray, StateWithoutATrayIsAnError) {
  FakeShell app;
  EXPECT_FALSE(set_tray_state(app, {TrayConnection::Connected, "Tokyo", true, {}, {}}));
}

// The expected strings show values being cut off, not rounded. 1048575 bytes is 1023.999 KB yet
// reads "1023KB/s", and 3e13 bytes, about 27939.7 GB, reads "27939GB/s", GB being the largest unit
// used.
TEST(Tray, RatesReadAsTheInterfaceWritesThem) {
  struct Case {
    double bytes;
    const char* want;
  } cases[] = {{0, "0B/s"},           {1023, "1023B/s"},          {1024, "1.0KB/s"},
               {1075, "1.0KB/s"},     {102400, "100KB/s"},        {1048575, "1023KB/s"},
               {1048576, "1.0MB/s"},  {5.5 * 1073741824, "5.5GB/s"}, {3e13, "27939GB/s"}};
  for (const auto& c : cases) EXPECT_EQ(format_rate(c.bytes), c.want) << c.bytes;
}

TEST(Tray, ConnectAndDisconnectArePassedToTheInterface) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("connect");
  app.tray->on_menu("disconnect");
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "tray-connect");
  EXPECT_EQ(events[1].name, "tray-disconnect");
  EXPECT_TRUE(events[0].payload.is_null());
  // The window stays as it is, and the choice only asks: nothing is stopped here.
  EXPECT_TRUE(app.window_calls().empty());
  // The sleep gives a quit that might run asynchronously time to record an exit code before the
  // check that none was set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(app.exit_code());
}

TEST(Tray, WithoutWindowIconThereIsNoTray) {
  FakeShell app;
  app.window_icon = false;
  // build_tray checks the window icon before calling create_tray, so the failure leaves no tray
  // stored.
  auto r = build_tray(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing window icon");
  EXPECT_FALSE(app.tray);
}

TEST(Tray, ShowShowsFocusesAndAnnouncesEachTime) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("show");
  // show_main does not check whether the window is already visible, so each choice repeats show,
  // focus and the announcement.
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

TEST(MainWindow, AHiddenStartStaysHiddenOnlyWhereATrayHostIsTheWayIn) {
  struct Case {
    bool tray_host;
    Strings calls;
    Json visible;
  };
  // With a tray host there are no window calls, only the visible=false announcement. Without one,
  // the window is shown and focused as in a second start.
  for (const auto& c : {Case{true, {}, false}, Case{false, {"show", "focus"}, true}}) {
    FakeShell app;
    handle_hidden_start(app, c.tray_host);
    EXPECT_EQ(app.window_calls(), c.calls) << "tray host " << c.tray_host;
    EXPECT_EQ(visible_payloads(app), std::vector<Json>{c.visible}) << "tray host " << c.tray_host;
  }
}

TEST(Tray, UnknownMenuIdIsIgnored) {
  FakeShell app;
  ASSERT_TRUE(build_tray(app));
  app.tray->on_menu("settings");
  // The tray handler ignores any id it does not know, including "region" and the empty string: no
  // window call, event or exit follows.
  app.tray->on_menu("region");  // the region's label is not a choice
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
  // Quit goes through lifecycle::quit, and the exit code is awaited; the window itself is never
  // touched.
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
    // The close is prevented in both cases. Only the call that hides the window away differs, and
    // each is announced as visible=false.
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
    // Closing with the FakeShell's default tray host hides the window, and that is how the
    // "hidden" cases reach hidden_ == true.
    if (c.hidden_first) ASSERT_EQ(handle_main_window_event(app, WindowEvent::CloseRequested), CloseAction::Prevent);
    auto before = app.window_calls().size();
    handle_tray_host_change(app, c.present);
    auto calls = app.window_calls();
    // Only the calls made after `before` are compared, so the hide from the close above is not
    // counted.
    EXPECT_EQ(Strings(calls.begin() + static_cast<long>(before), calls.end()), c.calls_after);
    // The FakeShell's minimize clears hidden_, so only the case where a host appears while hidden
    // leaves the window hidden.
    EXPECT_EQ(app.is_main_window_hidden(), c.hidden_first && c.present);
  }
}

TEST(MainWindow, FocusGainIsAnnouncedWithNullEachTime) {
  FakeShell app;
  // Focus events never stop anything, so the handler returns Proceed, and each gain is announced
  // again with a null payload.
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
