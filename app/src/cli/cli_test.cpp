#include "cli/cli.h"

#include <gtest/gtest.h>

#include "config/build_config.h"

namespace kivo::cli {
namespace {

using Args = std::vector<std::string_view>;

TEST(CommandLine, ParsesEveryCommandAndRefusesWhatAScriptCouldGetWrong) {
  struct Case {
    Args args;
    const char* want;  // the request as the interface receives it, or "error: <start of the text>"
  } cases[] = {
      {{}, R"j({"command":"run","timeoutMs":30000})j"},
      {{"--hidden"}, R"j({"command":"run","timeoutMs":30000})j"},
      {{"--status"}, R"j({"command":"status","timeoutMs":30000})j"},
      {{"--status", "--json", "--timeout", "5"}, R"j({"command":"status","timeoutMs":5000})j"},
      {{"--connect"}, R"j({"command":"connect","region":null,"mode":null,"timeoutMs":30000})j"},
      {{"--connect", "jp", "--mode", "smart"}, R"j({"command":"connect","region":"jp","mode":"smart","timeoutMs":30000})j"},
      {{"--mode=selective", "--connect", "Japan (Tokyo)", "--timeout=90"},
       R"j({"command":"connect","region":"Japan (Tokyo)","mode":"selective","timeoutMs":90000})j"},
      {{"--disconnect"}, R"j({"command":"disconnect","timeoutMs":30000})j"},
      {{"--show"}, R"j({"command":"show","timeoutMs":30000})j"},
      {{"--quit"}, R"j({"command":"quit","timeoutMs":30000})j"},
      {{"--frobnicate"}, "error: unknown option --frobnicate"},
      {{"--connect", "--disconnect"}, "error: --connect and --disconnect cannot be combined"},
      {{"--connect", "jp", "de"}, "error: unexpected argument \"de\""},
      {{"jp"}, "error: unexpected argument \"jp\""},
      {{"--connect", "--mode", "fast"}, "error: --mode is global, smart or selective, not \"fast\""},
      {{"--connect", "--mode"}, "error: --mode needs a value"},
      {{"--status", "--timeout", "0"}, "error: --timeout is a number of seconds from 1 to 3600"},
      {{"--status", "--timeout", "5s"}, "error: --timeout is a number"},
      {{"--status", "--timeout", "99999"}, "error: --timeout is a number"},
      {{"--json"}, "error: --json goes with --status"},
      {{"--disconnect", "--mode", "smart"}, "error: --mode goes with --connect"},
      {{"--timeout", "5"}, "error: --timeout goes with a command"},
      {{"--status", "--hidden"}, "error: --hidden goes with a plain start"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string got = r ? to_json(*r).dump() : "error: " + r.error();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (!r) {
      EXPECT_TRUE(r.error().ends_with("(kivo-desktop --help lists the options)")) << r.error();
    }
  }
  EXPECT_TRUE(parse({"--hidden"})->hidden);
  EXPECT_EQ(parse({"-h"})->action, Action::Help);
  EXPECT_EQ(parse({"--version"})->action, Action::Version);
}

TEST(CommandLine, TheInterfacesAnswerBecomesTheOutputAndTheExitCode) {
  Request status = *parse({"--status"});
  Request status_json = *parse({"--status", "--json"});
  Request connect = *parse({"--connect", "atlantis"});
  struct Case {
    const Request* request;
    const char* answer;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {&status, R"j({"ok":true,"line":"Connected · Japan (Tokyo) · Smart · 00:12:41","status":{"state":"connected"}})j", kDone,
       "Connected · Japan (Tokyo) · Smart · 00:12:41\n", ""},
      {&status_json, R"j({"ok":true,"line":"Not connected","status":{"state":"disconnected","region":null}})j", kDone,
       "{\"state\":\"disconnected\",\"region\":null}\n", ""},
      {&connect, R"j({"ok":false,"code":"not-signed-in","error":"Not signed in: open Kivo and sign in first"})j",
       kNotSignedIn, "", "Not signed in: open Kivo and sign in first\n"},
      {&connect, R"j({"ok":false,"code":"helper-missing","error":"VPN helper is not installed"})j", kHelperMissing, "",
       "VPN helper is not installed\n"},
      {&connect, R"j({"ok":false,"code":"unknown-region","error":"No region \"atlantis\"","regions":["de · Germany","jp · Japan (Tokyo)"]})j",
       kUsage, "", "No region \"atlantis\"\nKnown regions:\n  de · Germany\n  jp · Japan (Tokyo)\n"},
      {&connect, R"j({"ok":false,"code":"failed","error":"sing-box exited immediately after start"})j", kFailed, "",
       "sing-box exited immediately after start\n"},
      {&connect, R"j({"ok":false})j", kFailed, "", "the running Kivo could not do it\n"},
      {&connect, R"j([1,2])j", kFailed, "", "kivo-desktop: the running Kivo gave no usable answer\n"},
  };
  for (const auto& c : cases) {
    auto o = outcome(*c.request, Json::parse(c.answer));
    EXPECT_EQ(o.exit_code, c.code) << c.answer;
    EXPECT_EQ(o.out, c.out) << c.answer;
    EXPECT_EQ(o.err, c.err) << c.answer;
  }
  EXPECT_EQ(not_running().exit_code, kNotRunning);
  EXPECT_EQ(not_running().err, "Kivo is not running\n");
  auto late = timed_out(*parse({"--disconnect", "--timeout", "7"}));
  EXPECT_EQ(late.exit_code, kFailed);
  EXPECT_NE(late.err.find("gave up after 7 s"), std::string::npos) << late.err;
}

TEST(CommandLine, VersionNamesKivoTheSingBoxItShipsAndTheBuild) {
  std::string v = version_text();
  EXPECT_TRUE(v.starts_with(std::string("Kivo ") + config::kVersion + "\n")) << v;
  EXPECT_NE(v.find(std::string("\nsing-box ") + config::kSingBoxVersion + "\n"), std::string::npos) << v;
  EXPECT_NE(std::string(config::kSingBoxVersion), "");
  EXPECT_TRUE(v.ends_with("build: development\n") || v.ends_with("build: package\n")) << v;
}

}  // namespace
}  // namespace kivo::cli
