#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "autostart/autostart.h"
#include "config/build_config.h"
#include "bridge/commands.h"
#include "fake_helper.h"
#include "fake_shell.h"
#include "logs/log_ring.h"
#include "window/window.h"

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

// The kill switch setting is read strictly before anything starts: absent or null is off.
TEST(Bridge, StartVpnRefusesAMalformedKillSwitch) {
  testing::FakeShell app;
  struct Case {
    Json kill_switch;
    std::string reason;
  } cases[] = {
      {true, "invalid type: boolean `true`, expected a map"},
      {"on", "invalid type: string \"on\", expected a map"},
      {Json::object(), "missing field `allowLan`"},
      {Json{{"allowLan", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"allowLan", true}, {"rules", "accept"}}, "unknown field `rules`, expected `allowLan`"},
  };
  for (const auto& c : cases) {
    auto r = call(app, "start_vpn", Json{{"configJson", "{}"}, {"killSwitch", c.kill_switch}});
    ASSERT_FALSE(r) << c.kill_switch.dump();
    EXPECT_EQ(r.error(), "invalid args `killSwitch` for command `start_vpn`: " + c.reason);
  }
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

TEST(Bridge, TrayStateIsShownAndBadFieldsChangeNothing) {
  testing::FakeShell app;
  ASSERT_TRUE(build_tray(app));
  auto ok = call(app, "set_tray_state", Json{{"state", "connected"}, {"region", "Tokyo"}, {"canConnect", true}, {"down", 2048}, {"up", nullptr}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(app.tray->view.icon, "kivo-connected");
  EXPECT_EQ(app.tray->view.tooltip, "Kivo: Connected · Tokyo");  // one rate alone is not shown
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {Json{{"region", "Tokyo"}}, "invalid args `state` for command `set_tray_state`: missing required key state"},
      {Json{{"state", "on"}, {"region", "Tokyo"}}, "invalid args `state` for command `set_tray_state`: unknown state: on"},
      {Json{{"state", "connected"}}, "invalid args `region` for command `set_tray_state`: missing required key region"},
      {Json{{"state", "connected"}, {"region", "Tok\nyo"}},
       "invalid args `region` for command `set_tray_state`: not a region name"},
      {Json{{"state", "connected"}, {"region", std::string(101, 'a')}},
       "invalid args `region` for command `set_tray_state`: not a region name"},
      {Json{{"state", "connected"}, {"region", "Tokyo"}},
       "invalid args `canConnect` for command `set_tray_state`: missing required key canConnect"},
      {Json{{"state", "connected"}, {"region", "Tokyo"}, {"canConnect", true}, {"down", -1}},
       "invalid args `down` for command `set_tray_state`: expected a rate in bytes per second: integer `-1`"},
      {Json{{"state", "connected"}, {"region", "Tokyo"}, {"canConnect", true}, {"up", "fast"}},
       "invalid args `up` for command `set_tray_state`: expected a rate in bytes per second: string \"fast\""},
  };
  for (const auto& c : cases) {
    auto r = call(app, "set_tray_state", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(app.tray_updates.size(), 1u) << "a rejected call must not touch the tray";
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

TEST(Bridge, OpenUrlHandsOnlyWebAddressesToTheBrowserAndAnswersItsFailure) {
  struct Case {
    Json args;
    std::optional<std::string> opener_error;
    std::optional<std::string> want_error;  // none: answered null
    bool reaches_opener;
  } cases[] = {
      {Json{{"url", "https://kivo.dev/pricing"}}, std::nullopt, std::nullopt, true},
      {Json{{"url", "http://127.0.0.1:8080/portal?x=1"}}, std::nullopt, std::nullopt, true},
      {Json{{"url", "https://kivo.dev/pricing"}}, "Operation not supported",
       "open browser: Operation not supported", true},
      {Json{{"url", "file:///etc/passwd"}}, std::nullopt, "open browser: not a web address: file:///etc/passwd", false},
      {Json{{"url", "javascript:alert(1)"}}, std::nullopt, "open browser: not a web address: javascript:alert(1)", false},
      {Json{{"url", "https://"}}, std::nullopt, "open browser: not a web address: https://", false},
      {Json::object(), std::nullopt, "invalid args `url` for command `open_url`: missing required key url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    testing::FakeShell app;
    app.open_url_error = c.opener_error;
    auto r = call(app, "open_url", c.args);
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want_error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
    }
    EXPECT_EQ(app.opened_urls(), c.reaches_opener ? std::vector<std::string>{c.args["url"].get<std::string>()}
                                                   : std::vector<std::string>{});
  }
}

TEST(Bridge, ReplyEnvelope) {
  EXPECT_EQ(to_reply(Result<Json>(Json("x"))).dump(), R"({"ok":true,"value":"x"})");
  EXPECT_EQ(to_reply(Result<Json>(err("boom"))).dump(), R"({"ok":false,"error":"boom"})");
}

// The real command pair, as the Settings switch calls it: the entry starts this very program
// (/proc/self/exe, wherever it lives) hidden, in the user's own autostart folder.
TEST(Bridge, StartAtLoginWritesAnEntryForTheRunningProgramAndRemovesIt) {
  testing::TempDir config;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  testing::FakeShell app;
  auto entry = config.path() / "autostart" / "dev.kivo.desktop.desktop";
  auto self = std::filesystem::read_symlink("/proc/self/exe");

  auto before = call(app, "get_start_at_login");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, Json(false));

  ASSERT_TRUE(call(app, "set_start_at_login", Json{{"enabled", true}}));
  EXPECT_EQ(*call(app, "get_start_at_login"), Json(true));
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto program = autostart::exec_argument(self.string());  // quoted where the checkout's path needs it
  ASSERT_TRUE(program) << program.error();
  EXPECT_NE(text.find("\nExec=" + *program + " --hidden\n"), std::string::npos) << text;

  ASSERT_TRUE(call(app, "set_start_at_login", Json{{"enabled", false}}));
  EXPECT_EQ(*call(app, "get_start_at_login"), Json(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The browser tests' double of the backend is checked against the same list (ui/src/bridge.contract.test.ts):
// a command the double answers must be one this table has, and its "not found" text is this one's.
TEST(Bridge, TheSharedListNamesExactlyTheCommandsOfTheTable) {
  std::ifstream in(std::string(config::kSourceDir) + "/src/bridge/commands.json");
  ASSERT_TRUE(in) << "app/src/bridge/commands.json is missing";
  Json shared = Json::parse(in);
  std::vector<std::string> listed = shared.at("commands").get<std::vector<std::string>>();
  std::vector<std::string> table;
  for (const auto& c : command_table()) table.emplace_back(c.name);
  std::sort(table.begin(), table.end());
  EXPECT_EQ(listed, table) << "app/src/bridge/commands.json lists other commands than the table (sorted)";

  testing::FakeShell app;
  auto r = call(app, "no_such_command");
  ASSERT_FALSE(r);
  std::string want = shared.at("notFound").get<std::string>();
  want.replace(want.find("{name}"), 6, "no_such_command");
  EXPECT_EQ(r.error(), want);
}

}  // namespace
}  // namespace kivo::bridge
