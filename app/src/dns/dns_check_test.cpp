#include "dns/dns_check.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Outcome = DnsLookup::Outcome;

// Only the marker, and nothing but the marker, proves the tunnel's DNS answered.
TEST(DnsCheckVerdict, OnlyTheMarkerAnswerPasses) {
  struct Case {
    DnsLookup lookup;
    const char* want;
  } cases[] = {
      {{Outcome::kAnswered, {"203.0.113.254"}, ""}, R"({"through_tunnel":true,"reason":null})"},
      {{Outcome::kAnswered, {"203.0.113.254", "203.0.113.254"}, ""}, R"({"through_tunnel":true,"reason":null})"},
      {{Outcome::kAnswered, {"192.0.2.80"}, ""},
       R"({"through_tunnel":false,"reason":"answered by the network's own resolver"})"},
      {{Outcome::kAnswered, {"203.0.113.254", "192.0.2.80"}, ""},
       R"({"through_tunnel":false,"reason":"answered by the network's own resolver"})"},
      {{Outcome::kAnswered, {}, ""}, R"({"through_tunnel":false,"reason":"answered by the network's own resolver"})"},
      {{Outcome::kNotFound, {}, ""},
       R"({"through_tunnel":false,"reason":"the network's own resolver answered: no such name"})"},
      {{Outcome::kTimedOut, {}, ""}, R"({"through_tunnel":false,"reason":"no answer within 3 s"})"},
      {{Outcome::kFailed, {}, "Temporary failure in name resolution"},
       R"({"through_tunnel":false,"reason":"the system resolver failed: Temporary failure in name resolution"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_check_verdict(c.lookup, 3s).dump(), c.want);
  EXPECT_EQ(dns_check_verdict({Outcome::kTimedOut, {}, ""}, 1500ms)["reason"], "no answer within 1500 ms");
}

// A resolver that hangs costs the caller the limit, not the resolver's own (much longer) wait.
TEST(DnsCheckLookup, GivesUpAfterTheLimitAndPassesAnswersOn) {
  auto t0 = std::chrono::steady_clock::now();
  auto hung = lookup_within(
      [] {
        std::this_thread::sleep_for(2s);
        return DnsLookup{Outcome::kAnswered, {"203.0.113.254"}, ""};
      },
      100ms);
  EXPECT_EQ(hung.outcome, Outcome::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  auto quick = lookup_within([] { return DnsLookup{Outcome::kAnswered, {"192.0.2.80"}, ""}; }, 2s);
  EXPECT_EQ(quick.outcome, Outcome::kAnswered);
  EXPECT_EQ(quick.addresses, std::vector<std::string>{"192.0.2.80"});
}

TEST(DnsCheckLookup, ReadsTheSystemResolversAddresses) {
  // From the hosts file: no question leaves the machine.
  auto local = system_lookup("localhost");
  ASSERT_EQ(local.outcome, Outcome::kAnswered) << local.error;
  EXPECT_NE(std::find(local.addresses.begin(), local.addresses.end(), "127.0.0.1"), local.addresses.end());
}

TEST(DnsCheckName, IsFreshAndBelowTheCheckSuffix) {
  auto a = fresh_dns_check_name(), b = fresh_dns_check_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with(".dns-check.kivo.dev")) << a;
  EXPECT_EQ(a.size(), 16 + std::string(".dns-check.kivo.dev").size()) << a;
}

}  // namespace
}  // namespace kivo
