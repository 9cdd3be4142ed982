#include "dns/dns_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(DnsProbes, OnlyPlainNamesReachTheResolver) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"probes":[]})", nullptr},
      {R"({"probes":[{"upstream":"223.5.5.5","suffix":"example.cn"},{"upstream":"tls://1.1.1.1","suffix":"kivo.dev."}]})",
       nullptr},
      {R"({})", "missing required key probes"},
      {R"({"probes":{"upstream":"x","suffix":"a.b"}})", "expected a list"},
      {R"({"probes":[{"upstream":"x"}]})", "each probe is"},
      {R"({"probes":[{"upstream":7,"suffix":"a.b"}]})", "each probe is"},
      {R"({"probes":[{"upstream":"","suffix":"a.b"}]})", "an upstream of 1 to 256"},
      {R"({"probes":[{"upstream":"x","suffix":""}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"a..b"}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"-a.b"}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"a b.c"}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"a.b%00evil"}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"*.b"}]})", "not a plain DNS name"},
      {R"({"probes":[{"upstream":"x","suffix":"é.cn"}]})", "not a plain DNS name"},
  };
  for (const auto& c : cases) {
    auto r = parse_dns_probes(Json::parse(c.args));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.args << ": " << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.args << ": " << r.error();
    EXPECT_NE(r.error().find("vpn_dns_health"), std::string::npos) << r.error();
  }
  std::string nine = R"({"probes":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"upstream":"x","suffix":"a.b"})";
  EXPECT_FALSE(parse_dns_probes(Json::parse(nine + "]}")).ok());
  EXPECT_FALSE(parse_dns_probes(Json{{"probes", Json::array({Json{{"upstream", "x"}, {"suffix", std::string(64, 'a') + ".b"}}})}}).ok())
      << "a label over 63";
}

TEST(DnsProbes, AnAnswerOrNoSuchNameIsAnUpstreamThatAnswered) {
  DnsProbe probe{"223.5.5.5", "example.cn"};
  struct Case {
    DnsLookup lookup;
    bool ok;
    const char* reason;
  } cases[] = {
      {{.outcome = DnsLookup::Outcome::kAnswered, .addresses = {"192.0.2.1"}}, true, nullptr},
      {{.outcome = DnsLookup::Outcome::kNotFound}, true, nullptr},
      {{.outcome = DnsLookup::Outcome::kTimedOut}, false, "no answer within 3 s"},
      {{.outcome = DnsLookup::Outcome::kFailed, .error = "Temporary failure in name resolution"}, false,
       "Temporary failure in name resolution"},
  };
  for (const auto& c : cases) {
    Json v = dns_probe_verdict(probe, c.lookup, 3000ms);
    EXPECT_EQ(v["upstream"], "223.5.5.5");
    EXPECT_EQ(v["ok"], c.ok);
    if (c.reason) {
      EXPECT_EQ(v["reason"], c.reason);
    } else {
      EXPECT_TRUE(v["reason"].is_null());
    }
  }
}

TEST(DnsProbes, RunAtOnceFreshBelowTheirSuffixAndAHangingOneCostsOnlyItsLimit) {
  std::vector<DnsProbe> probes = {{"dns-proxy", "kivo.dev"}, {"dns-direct", "example.cn."}, {"slow", "slow.test"}};
  std::mutex mu;
  std::vector<std::string> asked;
  auto ask = [&](const std::string& name) {
    {
      std::lock_guard lock(mu);
      asked.push_back(name);
    }
    if (name.ends_with(".slow.test")) std::this_thread::sleep_for(5s);
    if (name.ends_with(".example.cn")) return DnsLookup{.outcome = DnsLookup::Outcome::kNotFound};
    return DnsLookup{.outcome = DnsLookup::Outcome::kAnswered, .addresses = {"203.0.113.9"}};
  };
  auto started = std::chrono::steady_clock::now();
  Json out = run_dns_probes(probes, ask, 500ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 4s) << "the hanging lookup held the others";
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["upstream"], "dns-proxy");
  EXPECT_EQ(out[0]["ok"], true);
  EXPECT_EQ(out[1]["ok"], true);
  EXPECT_EQ(out[2]["ok"], false);
  EXPECT_EQ(out[2]["reason"], "no answer within 500 ms");
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& name : asked) {
    EXPECT_TRUE(name.ends_with(".kivo.dev") || name.ends_with(".example.cn") || name.ends_with(".slow.test")) << name;
    EXPECT_EQ(name.find('.'), 16u) << "one fresh label in front: " << name;
  }
  EXPECT_NE(fresh_name_below("kivo.dev"), fresh_name_below("kivo.dev"));
}

TEST(DnsFailureLines, OnlySingBoxsFailedExchanges) {
  EXPECT_TRUE(is_dns_failure_line("error", "ERROR[0012] dns: exchange failed for example.cn. IN A: context deadline exceeded"));
  EXPECT_FALSE(is_dns_failure_line("warn", "dns: exchange failed for example.cn. IN A"));
  EXPECT_FALSE(is_dns_failure_line("error", "inbound/tun[tun-in]: open tun: operation not permitted"));
}

}  // namespace
}  // namespace kivo
