/*
 * Drives each helper call against a `FakeHelper` that answers with scripted lines in order and
 * records every request, so each test checks both the JSON sent and how each answer maps to a
 * result. Table-driven cases cover ok answers, the helper's own errors, the fallback messages,
 * closed connections and replies that are not JSON. `vpn_helper_status` is also checked for how
 * many connections it opens, since it sends the status request only after an answered ping. The
 * last test looks up bridge commands by name and checks which of them run synchronously.
 */
#include "helper_client/unix_helper.h"

#include <gtest/gtest.h>

#include "bridge/commands.h"
#include "fake_shell.h"
#include "fake_helper.h"
#include "helper_client/install.h"

namespace kivo::unix_helper {
namespace {

using testing::FakeHelper;

TEST(HelperReachable, OnlyAnAnsweredPingCounts) {
  struct Case {
    std::optional<std::string> reply;  // none: the helper closes without a line
    bool reachable;
  };
  // Only the first case answers ok true; a refusal, a closed connection and a reply that is not
  // JSON all count as unreachable.
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true})", true},
           {R"({"ok":false,"error":"refusing root peer"})", false},
           {std::nullopt, false},
           {"not json", false},
       }) {
    FakeHelper helper({c.reply});
    EXPECT_EQ(helper_reachable(), c.reachable) << c.reply.value_or("(closed)");
    // Each case sends only the ping, whatever the answer.
    EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"cmd":"ping"})"});
  }
  // With no `FakeHelper`, the socket variable names a file in an empty directory, so the
  // connection itself fails and the result is still false rather than an error.
  testing::TempDir nowhere;
  testing::ScopedEnv socket(protocol::kSocketEnv, (nowhere.path() / "none.sock").string());
  EXPECT_FALSE(helper_reachable());
}

TEST(StatusPid, ReadsThePidOrTheFailure) {
  struct Case {
    std::string reply;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> error;
  };
  // An absent pid and an explicit null both read as none; only ok false is an error, and it uses
  // the fallback when the helper gives no reason.
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true,"pid":4242})", 4242u, {}},
           {R"({"ok":true})", std::nullopt, {}},
           {R"({"ok":true,"pid":null})", std::nullopt, {}},
           {R"({"ok":false,"error":"refusing root peer"})", {}, "refusing root peer"},
           {R"({"ok":false})", {}, "status failed"},
       }) {
    FakeHelper helper({c.reply});
    auto r = status_pid();
    EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"cmd":"status"})"});
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
      // `*r` is the optional pid itself, so none compares equal to none.
      EXPECT_EQ(*r, c.pid) << c.reply;
    }
  }
}

TEST(Stop, OkOrTheHelpersReason) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true})", {}},
           {R"({"ok":false,"error":"busy"})", "busy"},
           {R"({"ok":false})", "helper stop failed"},
       }) {
    FakeHelper helper({c.reply});
    auto r = stop();
    EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"cmd":"stop"})"});
    // The result is ok exactly when the case expects no error.
    ASSERT_EQ(r.ok(), !c.error) << c.reply;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(Start, TurnsEveryAnswerIntoAPidOrOneLineOfError) {
  struct Case {
    std::string reply;
    std::optional<std::uint32_t> pid;
    std::string error;
  };
  // The last three cases show the log-tail rule: line feeds become " | ", a tail with no reason
  // follows "helper start failed", and a null tail adds nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true,"pid":77})", 77u, ""},
           {R"({"ok":true})", {}, "helper returned ok without pid"},
           {R"({"ok":false,"error":"config must be named sing-box.json"})", {},
            "config must be named sing-box.json"},
           {R"({"ok":false})", {}, "helper start failed"},
           {R"({"ok":false,"error":"sing-box exited immediately after start","log_tail":"FATAL a\nERROR b\nc"})", {},
            "sing-box exited immediately after start: FATAL a | ERROR b | c"},
           {R"({"ok":false,"log_tail":"only line"})", {}, "helper start failed: only line"},
           {R"({"ok":false,"error":"spawn sing-box: denied","log_tail":null})", {}, "spawn sing-box: denied"},
       }) {
    FakeHelper helper({c.reply});
    // `kill_switch` is left at its default of none.
    auto r = start("/usr/lib/kivo/sing-box", "/home/u/d/sing-box.json", "/home/u/d/sing-box.log");
    if (c.pid) {
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
      EXPECT_EQ(*r, *c.pid);
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Start, SendsThePathsAsLossyText) {
  FakeHelper helper({R"({"ok":true,"pid":1})"});
  ASSERT_TRUE(start("/opt/sing-box", std::string("/home/caf\xe9/sing-box.json"), "/home/x/sing-box.log").ok());
  // With no kill switch the request carries no kill_switch key, and the invalid byte in the config
  // path arrives as the three-byte UTF-8 replacement character.
  EXPECT_EQ(helper.requests(),
            std::vector<std::string>{R"({"cmd":"start","bin":"/opt/sing-box","config":"/home/caf)"
                                     "\xef\xbf\xbd"
                                     R"(/sing-box.json","log":"/home/x/sing-box.log"})"});
}

TEST(Start, ExchangeErrorsPassThrough) {
  FakeHelper helper({std::nullopt});  // the helper closes without answering
  auto r = start("/b/sing-box", "/d/sing-box.json", "/d/sing-box.log");
  ASSERT_FALSE(r.ok());
  // The transport's own message comes back unchanged rather than being replaced by "helper start
  // failed".
  EXPECT_EQ(r.error(), "helper read: the connection closed without an answer");
}

TEST(VpnHelperStatus, AskingForThePidOnlyWhenThePingIsAnswered) {
  testing::TempDir tmp;
  const auto installed = tmp.path() / "kivo-vpn-helper";
  struct Case {
    std::vector<std::optional<std::string>> replies;
    bool installed;
    std::string json;
    std::size_t connections;
  };
  // `connections` counts exchanges: a failed ping stops at 1, and an answered ping adds the status
  // exchange. The first case shows that a missing file does not skip the ping. A status refusal
  // after a good ping adds "refused" with the helper's reason or "status failed".
  for (const Case& c : std::vector<Case>{
           {{std::nullopt}, false, R"({"installed":false,"reachable":false,"pid":null})", 1},
           {{R"({"ok":false,"error":"x"})"}, true, R"({"installed":true,"reachable":false,"pid":null})", 1},
           {{R"({"ok":true})", R"({"ok":true})"}, true, R"({"installed":true,"reachable":true,"pid":null})", 2},
           {{R"({"ok":true})", R"({"ok":true,"pid":9})"}, true, R"({"installed":true,"reachable":true,"pid":9})", 2},
           {{R"({"ok":true})", R"({"ok":false})"}, true,
            R"({"installed":true,"reachable":true,"pid":null,"refused":"status failed"})", 2},
           {{R"({"ok":true})", R"x({"ok":false,"error":"u may not use the VPN helper (fix: sudo adduser u kivo)"})x"}, true,
            R"x({"installed":true,"reachable":true,"pid":null,"refused":"u may not use the VPN helper (fix: sudo adduser u kivo)"})x",
            2},
       }) {
    // Each case starts with nothing at the installed path and writes a script there only when the
    // case wants it installed.
    std::filesystem::remove(installed);
    if (c.installed) testing::write_file(installed, "#!/bin/sh\n");
    FakeHelper helper(c.replies);
    EXPECT_EQ(to_json(vpn_helper_status(installed)).dump(), c.json);
    EXPECT_EQ(helper.connections(), c.connections) << c.json;
  }

  // A directory at the installed path is not an installed helper.
  std::filesystem::remove(installed);
  std::filesystem::create_directories(installed);
  FakeHelper helper({std::nullopt});
  EXPECT_FALSE(vpn_helper_status(installed).installed);
}

TEST(VpnHelperStatus, IsASyncCommandOfTheBridge) {
  // Two scripted answers, the ping and then the status, feed the one dispatch.
  FakeHelper helper({R"({"ok":true})", R"({"ok":true,"pid":31})"});
  testing::FakeShell app;
  const auto* cmd = bridge::find_command("vpn_helper_status");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->kind, bridge::Kind::Sync);
  std::optional<Result<Json>> reply;
  bridge::dispatch(app, "vpn_helper_status", Json(), [&](Result<Json> r) { reply = std::move(r); });
  // `reply` is checked as soon as `dispatch` returns, so a Sync command must call back before
  // returning.
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ((*reply)->at("reachable"), true);
  EXPECT_EQ((*reply)->at("pid"), 31);
  ASSERT_NE(bridge::find_command("vpn_helper_install"), nullptr);
  // The install waits for the administrator prompt: never on the event-loop thread.
  EXPECT_EQ(bridge::find_command("vpn_helper_install")->kind, bridge::Kind::Async);
}

}  // namespace
}  // namespace kivo::unix_helper
