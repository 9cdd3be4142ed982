// The helper's configuration check: strict JSON, the allowlist, and every configuration the
// interface's builder makes (written by tests/singbox-check/generate.mts) passing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "config_check.h"
#include "helper_fixture.h"

namespace kivo::unix_main {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kData = "/home/u/.local/share/dev.kivo.desktop";

Status check(const std::string& text, const std::string& data_dir = kData) {
  auto checked = check_config(text, {data_dir});
  if (!checked) return err(checked.error());
  return {};
}

TEST(ConfigCheck, ThePartsTheBuilderWritesPass) {
  const std::string texts[] = {
      "{}",
      R"({"log":{"level":"debug"},"inbounds":[{"type":"tun","tag":"tun-in"}]})",
      R"({"lo\u0067":{"level":"info"}})",  // the same member to every JSON reader
      R"({"route":{"rule_set":[{"type":"local","tag":"a","format":"binary","path":")" + kData + R"(/rule-sets/a.srs"},
                               {"type":"local","tag":"b","format":"binary","path":"rule-sets/b.srs"},
                               {"type":"remote","tag":"c","format":"binary","url":"https://example.com/c.srs",
                                "download_detour":"direct","update_interval":"168h"}]},
          "experimental":{"cache_file":{"enabled":true,"path":")" + kData + R"(/cache.db"},
                          "clash_api":{"external_controller":"[::1]:9090","secret":"s$cret"}}})",
  };
  for (const auto& t : texts) {
    auto r = check(t);
    EXPECT_TRUE(r) << t << "\n" << r.error();
  }
}

TEST(ConfigCheck, EverythingElseIsRefusedWithTheMemberNamed) {
  const std::string json_error = "configuration is not valid JSON: ";
  struct Case {
    std::string text;
    std::string want;  // whole error, or its start when it ends in ": "
  } cases[] = {
      // Strict JSON: what sing-box's reader would take differently or at all.
      {"{\"log\":{\"level\":\"info\"} // sing-box would skip this\n}", json_error},
      {"{\"log\":{\"level\":\"info\"}}\r// a comment after a CR", json_error},
      {R"({"log":{"level":"info",}})", json_error},
      {"{\"outbounds\":[{\"type\":\"direct\",\"tag\":\"\xff\"}]}", json_error},
      {"{} {}", json_error},
      {R"({"log":{"level":"info","level":"debug"}})", "configuration member repeated: log.level"},
      {R"({"log":{},"log":{"level":"info"}})", "configuration member repeated: log"},
      {R"({"inbounds":[{"type":"tun","type":"tun"}]})", "configuration member repeated: inbounds[0].type"},
      {R"([])", "configuration value not allowed: (top level): expected an object"},
      // Members and types the builder never writes.
      {R"({"LOG":{}})", "configuration member not allowed: LOG"},
      {R"({"log":{"output":"/etc/x"}})", "configuration member not allowed: log.output"},
      {R"({"outbounds":[{"type":"direct"},{"type":"direct"},{"type":"tor","executable_path":"/x"}]})",
       "configuration member not allowed: outbounds[2].type \"tor\""},
      {R"({"dns":{"servers":[{"type":"hosts","path":["/etc/shadow"]}]}})",
       "configuration member not allowed: dns.servers[0].type \"hosts\""},
      {R"({"inbounds":[{"type":"tun","include_uid":[1000]}]})", "configuration member not allowed: inbounds[0].include_uid"},
      {R"({"outbounds":[{"server":"x","tag":"d","type":"direct"}]})",
       "configuration member not allowed: outbounds[0].server with type \"direct\""},
      {R"({"outbounds":[{"type":"direct","server":"x"}]})", "configuration member not allowed: outbounds[0].server"},
      {R"({"inbounds":[{}]})", "configuration member missing: inbounds[0].type"},
      {R"({"route":{"rules":[{"action":"sniff"},{"process_path":["/x"]}]}})",
       "configuration member not allowed: route.rules[1].process_path"},
      {R"({"experimental":{"clash_api":{"external_ui":"ui"}}})",
       "configuration member not allowed: experimental.clash_api.external_ui"},
      // A controller without its secret would show every account all traffic.
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
       "configuration member missing: experimental.clash_api.secret"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":""}}})",
       "configuration value not allowed: experimental.clash_api.secret: the secret is empty or holds control characters"},
      {R"({"endpoints":[]})", "configuration member not allowed: endpoints"},
      // Values: files, addresses, kinds.
      {R"({"route":{"rule_set":[{"type":"local","path":"$HOME/x.srs"}]}})",
       "configuration value not allowed: route.rule_set[0].path: \"$HOME/x.srs\" is not a plain path"},
      {R"({"experimental":{"cache_file":{"path":"~/c.db"}}})",
       "configuration value not allowed: experimental.cache_file.path: \"~/c.db\" is not a plain path"},
      {R"({"route":{"rule_set":[{"type":"local","path":"/etc/shadow"}]}})",
       "configuration value not allowed: route.rule_set[0].path: \"/etc/shadow\" is outside the data folder " + kData},
      {R"({"route":{"rule_set":[{"type":"local","path":")" + kData + R"(-evil/x"}]}})",
       "configuration value not allowed: route.rule_set[0].path: \"" + kData + "-evil/x\" is outside the data folder " + kData},
      {R"({"experimental":{"cache_file":{"path":")" + kData + R"(/../../x.db"}}})",
       "configuration value not allowed: experimental.cache_file.path: \"" + kData + "/../../x.db\" leaves its folder"},
      {R"({"experimental":{"cache_file":{"path":"a/../../x.db"}}})",
       "configuration value not allowed: experimental.cache_file.path: \"a/../../x.db\" leaves its folder"},
      {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})",
       "configuration value not allowed: experimental.clash_api.external_controller: \"0.0.0.0:9090\" is not a loopback "
       "address and port"},
      {R"({"route":{"rule_set":[{"type":"remote","url":"file:///etc/passwd"}]}})",
       "configuration value not allowed: route.rule_set[0].url: \"file:///etc/passwd\" is not an https address"},
      {R"({"inbounds":[{"type":"tun","stack":"other"}]})",
       "configuration value not allowed: inbounds[0].stack: \"other\" is not one of the values allowed"},
      {R"({"inbounds":[{"type":"tun","mtu":70000}]})", "configuration value not allowed: inbounds[0].mtu: 70000 is above 65535"},
      {R"({"inbounds":[{"type":"tun","mtu":-1}]})", "configuration value not allowed: inbounds[0].mtu: expected a whole number"},
      {R"({"inbounds":[{"type":"tun","auto_route":"yes"}]})",
       "configuration value not allowed: inbounds[0].auto_route: expected true or false"},
      {R"({"inbounds":[{"type":7}]})", "configuration value not allowed: inbounds[0].type"},
      // Deep nesting ends at the first container the table does not know, without recursion.
      {R"({"log":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "configuration value not allowed: log: expected an object"},
      {std::string(kMaxConfigBytes + 1, ' '), "configuration is too large"},
  };
  for (const auto& c : cases) {
    auto r = check(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 200);
    if (c.want.ends_with(": "))
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.text.substr(0, 200) << "\n" << r.error();
    else
      EXPECT_EQ(r.error(), c.want) << c.text.substr(0, 200);
  }
}

// Every configuration the builder makes (each routing mode, smart locale, upstream form, local
// and remote rule sets, with and without the Clash API), and configurations with any one member
// or list element taken out, pass; the same with a member changed are refused.
class BuilderConfigurations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kivo-builder-configs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    out_ = tmpl;
    std::string cmd = "cd '" KIVO_SOURCE_DIR "/ui' && npx --no-install tsx ../tests/singbox-check/generate.mts '" + out_ +
                      "' >/dev/null";
    ASSERT_EQ(testsupport::run_command({"sh", "-c", cmd}), 0) << "the builder's configurations were not written (make ui)";
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().extension() == ".json") files_.push_back(e.path());
    std::sort(files_.begin(), files_.end());
  }
  static void TearDownTestSuite() { fs::remove_all(out_); }

  static Status check_json(const json& j) { return check(j.dump(2), out_); }

  static inline std::string out_;
  static inline std::vector<fs::path> files_;
};

TEST_F(BuilderConfigurations, EveryOneAndEverySubsetPasses) {
  ASSERT_GE(files_.size(), 3u) << "the generator wrote nothing";
  for (const auto& file : files_) {
    std::string text = testsupport::read_file(file);
    auto whole = check_config(text, {out_});
    ASSERT_TRUE(whole) << file.filename() << ": " << whole.error();
    // The value built while checking is what every part reads: the configuration, member for member.
    EXPECT_EQ(*whole, nlohmann::json::parse(text)) << file.filename();
    json config = json::parse(text);
    // As the backend writes it: members in byte order, the cache file's path added.
    nlohmann::json sorted = nlohmann::json::parse(text);
    sorted["experimental"]["cache_file"]["path"] = out_ + "/cache.db";
    auto as_written = check(sorted.dump(2), out_);
    EXPECT_TRUE(as_written) << file.filename() << " as the backend writes it: " << as_written.error();
    // Each object member (but those required) and each element of a list of objects, taken out in turn.
    std::function<void(json::json_pointer)> walk = [&](const json::json_pointer& at) {
      json& node = config[at];
      if (node.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : node.items()) keys.push_back(k);
        for (const auto& k : keys) {
          json subset = config;
          // A type, and the Clash API's secret, which must be there.
          if (k != "type" && (at / k).to_string() != "/experimental/clash_api/secret") {
            subset[at].erase(k);
            auto r = check_json(subset);
            EXPECT_TRUE(r) << file.filename() << " without " << (at / k).to_string() << ": " << r.error();
          }
          walk(at / k);
        }
      } else if (node.is_array() && !node.empty() && node[0].is_object()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
          json subset = config;
          subset[at].erase(i);
          auto r = check_json(subset);
          EXPECT_TRUE(r) << file.filename() << " without " << (at / i).to_string() << ": " << r.error();
          walk(at / i);
        }
      }
    };
    walk(json::json_pointer());
  }
}

TEST_F(BuilderConfigurations, ChangedOnesAreRefused) {
  const fs::path file = fs::path(out_) / "smart-cn-local.json";
  ASSERT_TRUE(fs::exists(file)) << "the generator's case names changed";
  const json config = json::parse(testsupport::read_file(file));
  ASSERT_TRUE(check_json(config)) << check_json(config).error();
  const std::string script = out_ + "/rule-sets/run.sh";
  struct Case {
    std::string pointer;
    json value;
    std::string want;
  } cases[] = {
      {"/outbounds/2", {{"type", "tor"}, {"tag", "t"}, {"executable_path", script}},
       "configuration member not allowed: outbounds[2].type \"tor\""},
      {"/inbounds/0/include_uid", {0}, "configuration member not allowed: inbounds[0].include_uid"},
      {"/route/rule_set/0/path", "/etc/shadow",
       "configuration value not allowed: route.rule_set[0].path: \"/etc/shadow\" is outside the data folder " + out_},
      {"/route/rule_set/0/path", "$HOME/x.srs",
       "configuration value not allowed: route.rule_set[0].path: \"$HOME/x.srs\" is not a plain path"},
      {"/experimental/clash_api/external_controller", "0.0.0.0:9090",
       "configuration value not allowed: experimental.clash_api.external_controller: \"0.0.0.0:9090\" is not a loopback "
       "address and port"},
      {"/experimental/clash_api/external_ui", "ui", "configuration member not allowed: experimental.clash_api.external_ui"},
      {"/log/output", "/etc/kivo.log", "configuration member not allowed: log.output"},
      {"/dns/servers/0/type", "hosts", "configuration member not allowed: dns.servers[0].type \"hosts\""},
      // The DNS check's rule: its answer and action are fixed, and no other rule may answer.
      {"/dns/rules/0/answer/0", "*.kivo.dev. IN A 198.51.100.7",
       "configuration value not allowed: dns.rules[0].answer[0]: \"*.kivo.dev. IN A 198.51.100.7\" is not one of the values "
       "allowed"},
      {"/dns/rules/0/action", "route-options",
       "configuration value not allowed: dns.rules[0].action: \"route-options\" is not one of the values allowed"},
      {"/dns/rules/1/rcode", "NXDOMAIN", "configuration member not allowed: dns.rules[1].rcode"},
  };
  for (const auto& c : cases) {
    json mutant = config;
    mutant[json::json_pointer(c.pointer)] = c.value;
    auto r = check_json(mutant);
    ASSERT_FALSE(r) << c.pointer;
    EXPECT_EQ(r.error(), c.want) << c.pointer;
  }
}

}  // namespace
}  // namespace kivo::unix_main
