#include "dns/linux_dns.h"

#include <gtest/gtest.h>

#include "fake_dns_tools.h"

namespace kivo::linux_dns {
namespace {

using testing::FakeDnsTools;
using Servers = std::vector<std::string>;

TEST(LinuxDefaultRoute, TakesTheFirstNonTunnelDevice) {
  struct Case {
    std::string name, output;
    std::optional<std::string> want;
  } cases[] = {
      {"fixture: another VPN's tun0 listed first", FakeDnsTools::fixture("ip-route-default.txt"), "wlp2s0"},
      {"plain", "default via 10.0.0.1 dev eth0 proto static\n", "eth0"},
      {"no default route", "", std::nullopt},
      {"only a tunnel", "default dev tun0 scope link\n", std::nullopt},
      {"cut line", "default via 10.0.0.1 dev\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_route_device(c.output), c.want);
  }
}

TEST(LinuxParseResolvectlDns, ReadsTheLinkLine) {
  EXPECT_EQ(parse_resolvectl_dns_stdout("Link 2 (eth0): 192.168.1.1 fe80::1%2\n"), (Servers{"192.168.1.1", "fe80::1%2"}));
  EXPECT_EQ(parse_resolvectl_dns_stdout("Link 3 (wlp2s0):\n"), Servers{});
  EXPECT_EQ(parse_resolvectl_dns_stdout(""), Servers{});
}

class LinuxTools : public ::testing::Test {
 protected:
  FakeDnsTools tools;
  void SetUp() override {
    tools.use_fixture("ip-route-default", "ip-route-default.txt");
    tools.add_link(3, "wlp2s0");
  }
};

TEST_F(LinuxTools, PrimaryLinkAndOverrideRoundTrip) {
  auto link = resolve_primary_service();
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, "wlp2s0");

  tools.set_link_dns("wlp2s0", {"192.168.1.1"});
  EXPECT_FALSE(is_tun_dns_active("wlp2s0"));
  ASSERT_TRUE(set_tun_dns("wlp2s0"));
  EXPECT_TRUE(is_tun_dns_active("wlp2s0"));
  EXPECT_FALSE(is_tun_dns_active("eth9"));  // unknown link: resolvectl fails

  tools.remove_state("ip-route-default");
  EXPECT_EQ(resolve_primary_service().error(), "could not detect primary network service for DNS override");
}

TEST_F(LinuxTools, RestoreRevertsAndSetsWhatTheManagerDoesNotSupplyAgain) {
  struct Case {
    std::string name;
    std::optional<Servers> managed;  // what a revert brings back; none: nothing
    Servers recorded;
    Servers want;
    bool sets_explicitly;
  } cases[] = {
      {"manager supplies its servers again", Servers{"192.168.1.1"}, {"192.168.1.1"}, {"192.168.1.1"}, false},
      {"manager pushed them once only", std::nullopt, {"192.168.1.1", "1.1.1.1"}, {"192.168.1.1", "1.1.1.1"}, true},
      {"the link had none", std::nullopt, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.remove_state("managed/wlp2s0");
    if (c.managed) tools.set_link_managed_dns("wlp2s0", *c.managed);
    tools.set_link_dns("wlp2s0", {"172.19.0.2"});
    tools.clear_calls();
    ASSERT_TRUE(restore_dns("wlp2s0", c.recorded));
    EXPECT_EQ(tools.link_dns("wlp2s0"), c.want);
    EXPECT_EQ(tools.calls_of("resolvectl").front(), (Servers{"resolvectl", "revert", "wlp2s0"}));
    bool set = false;
    for (const auto& call : tools.calls_of("resolvectl"))
      if (call.size() > 3 && call[1] == "dns") set = true;
    EXPECT_EQ(set, c.sets_explicitly);
  }
}

TEST_F(LinuxTools, FailuresNameTheCommand) {
  tools.write_state("fail-dns");
  EXPECT_EQ(set_tun_dns("wlp2s0").error(), "resolvectl dns wlp2s0 172.19.0.2 failed");
  EXPECT_EQ(restore_dns("wlp2s0", {"192.168.1.1"}).error(), "resolvectl dns wlp2s0 192.168.1.1 failed");
  tools.write_state("fail-revert");
  EXPECT_EQ(restore_dns("wlp2s0", {}).error(), "resolvectl revert wlp2s0 failed");
  EXPECT_EQ(get_dns_servers("eth9").error(), "resolvectl dns eth9 failed");
}

}  // namespace
}  // namespace kivo::linux_dns
