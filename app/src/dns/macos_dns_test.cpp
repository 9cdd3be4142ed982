#include "dns/macos_dns.h"

#include <gtest/gtest.h>

#include "fake_dns_tools.h"

namespace kivo::macos_dns {
namespace {

using testing::FakeDnsTools;
using Calls = std::vector<std::vector<std::string>>;

TEST(MacosRouteInterface, TakesTheInterfaceLineOfRouteGetDefault) {
  struct Case {
    std::string name, output;
    std::optional<std::string> want;
  } cases[] = {
      {"ethernet", FakeDnsTools::fixture("route-get-default-en0.txt"), "en0"},
      {"tunnel", FakeDnsTools::fixture("route-get-default-utun.txt"), "utun4"},
      {"no interface line", "   route to: default\ndestination: default\n", std::nullopt},
      {"empty name", "  interface:   \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_interface(c.output), c.want);
  }
}

TEST(MacosServiceForDevice, FindsTheServiceOwningTheWholeDeviceName) {
  const auto order = FakeDnsTools::fixture("listnetworkserviceorder.txt");
  struct Case {
    std::string device;
    std::optional<std::string> want;
  } cases[] = {
      {"en0", "Wi-Fi"},
      {"en1", "iPhone USB"},  // en10's service comes first in the order and must not match
      {"en5", "Ethernet Adapter (en5)"},  // the port line's own parentheses are no service header
      {"en7", "USB 10/100/1000 LAN"},
      {"en9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(service_for_device(order, c.device), c.want);
  }
  EXPECT_EQ(service_for_device("(Hardware Port: Wi-Fi, Device: en0)\n(1) Wi-Fi\n", "en0"), std::nullopt)
      << "a device line before any service gives no answer";
}

TEST(MacosFirstUsableService, SkipsDisabledTunnelAndDevicelessServices) {
  struct Case {
    std::string name, order;
    std::optional<std::string> want;
  } cases[] = {
      {"fixture: disabled, L2TP without device, utun device are passed over",
       FakeDnsTools::fixture("listnetworkserviceorder.txt"), "Ethernet Adapter (en5)"},
      {"trailing asterisk", "(1) Ethernet*\n(Hardware Port: Ethernet, Device: en0)\n(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en1)\n",
       "Wi-Fi"},
      {"name says disabled in any case",
       "(1) Ethernet DISABLED\n(Hardware Port: Ethernet, Device: en0)\n(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en1)\n",
       "Wi-Fi"},
      {"ipsec device", "(1) Office\n(Hardware Port: IPSec, Device: ipsec0)\n(2) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n",
       "Wi-Fi"},
      {"the disabled flag ends with its service",
       "(*) Ethernet\n(Hardware Port: Ethernet, Device: en3)\n\n(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n", "Wi-Fi"},
      {"only asterisks as a name", "(1) **\n(Hardware Port: X, Device: en0)\n", std::nullopt},
      {"device line before any service", "(Hardware Port: Wi-Fi, Device: en0)\n", std::nullopt},
      {"nothing usable", "An asterisk (*) denotes that a network service is disabled.\n(*) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n",
       std::nullopt},
      {"empty listing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_usable_service(c.order), c.want);
  }
}

TEST(MacosParseGetDnsServers, ListsServersOrNoneForTheNoServersSentence) {
  struct Case {
    std::string name, output;
    std::vector<std::string> want;
  } cases[] = {
      {"current wording", "There aren't any DNS Servers set on Wi-Fi.\n", {}},
      {"older wording, upper case", "THERE ARE NOT ANY DNS SERVERS SET ON Ethernet.\n", {}},
      {"mixed case", "there Aren't Any DNS servers set on USB 10/100/1000 LAN.", {}},
      {"servers", "192.168.1.53\n1.1.1.1\n", {"192.168.1.53", "1.1.1.1"}},
      {"blank lines, blanks and CRLF", "\n  8.8.8.8 \r\n\r\n2001:4860:4860::8888\n\n", {"8.8.8.8", "2001:4860:4860::8888"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_getdnsservers_stdout(c.output), c.want);
  }
}

class MacosTools : public ::testing::Test {
 protected:
  FakeDnsTools tools;
  void SetUp() override { tools.use_fixture("service-order", "listnetworkserviceorder.txt"); }
};

TEST_F(MacosTools, PrimaryServiceFollowsTheDefaultRoute) {
  struct Case {
    std::string route_fixture, want;
  } cases[] = {
      {"route-get-default-en0.txt", "Wi-Fi"},
      {"route-get-default-en1.txt", "iPhone USB"},  // not the en10 service listed before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route_fixture);
    tools.clear_calls();
    tools.use_fixture("route-default", c.route_fixture);
    auto service = resolve_primary_service();
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(*service, c.want);
    EXPECT_EQ(tools.calls(), (Calls{{"route", "-n", "get", "default"}, {"networksetup", "-listnetworkserviceorder"}}));
  }
}

TEST_F(MacosTools, PrimaryServiceFallsBackToServiceOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> route_fixture;
    std::size_t listings;
  } cases[] = {
      {"default route through another VPN's utun", "route-get-default-utun.txt", 1},
      {"no default route", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.clear_calls();
    if (c.route_fixture)
      tools.use_fixture("route-default", *c.route_fixture);
    else
      tools.remove_state("route-default");
    auto service = resolve_primary_service();
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(*service, "Ethernet Adapter (en5)");
    EXPECT_EQ(tools.calls_of("networksetup").size(), c.listings);
  }

  // A route device that no service owns: the walk finds nothing and the fallback lists again.
  tools.clear_calls();
  tools.write_state("route-default", "  interface: en9\n");
  EXPECT_EQ(*resolve_primary_service(), "Ethernet Adapter (en5)");
  EXPECT_EQ(tools.calls_of("networksetup").size(), 2u);
}

TEST_F(MacosTools, PrimaryServiceFailsWhenNothingQualifies) {
  tools.use_fixture("route-default", "route-get-default-utun.txt");
  tools.write_state("service-order", "An asterisk (*) denotes that a network service is disabled.\n(*) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n");
  EXPECT_EQ(resolve_primary_service().error(), "could not detect primary network service for DNS override");
  tools.remove_state("service-order");  // the listing itself fails
  EXPECT_EQ(resolve_primary_service().error(), "could not detect primary network service for DNS override");
}

TEST_F(MacosTools, TunDnsIsActiveOnlyWhenTheTunnelAddressIsTheOneServer) {
  struct Case {
    std::string name, service;
    std::vector<std::string> servers;
    bool want;
  } cases[] = {
      {"tunnel only", "Wi-Fi", {"172.19.0.2"}, true},
      {"tunnel plus another", "Wi-Fi", {"172.19.0.2", "8.8.8.8"}, false},
      {"own servers", "Wi-Fi", {"192.168.1.53"}, false},
      {"none set", "Wi-Fi", {}, false},
      {"unknown service (networksetup fails)", "Wi-Fi 2", {"172.19.0.2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.set_service_dns(c.service, c.servers);
    EXPECT_EQ(is_tun_dns_active(c.service), c.want);
  }
}

TEST_F(MacosTools, SetAndReadServersRoundTripThroughTheTool) {
  ASSERT_TRUE(set_dns_servers("USB 10/100/1000 LAN", {"9.9.9.9", "149.112.112.112"}));
  EXPECT_EQ(*get_dns_servers("USB 10/100/1000 LAN"), (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
  ASSERT_TRUE(set_dns_servers("USB 10/100/1000 LAN", {}));
  EXPECT_TRUE(get_dns_servers("USB 10/100/1000 LAN")->empty());
  EXPECT_EQ(tools.calls_of("networksetup")[2],
            (std::vector<std::string>{"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "Empty"}));
  EXPECT_EQ(get_dns_servers("Nope").error(), "networksetup -getdnsservers Nope failed");
}

TEST_F(MacosTools, SetFailuresNameTheCommand) {
  tools.write_state("fail-setdnsservers");
  EXPECT_EQ(set_dns_servers("Wi-Fi", {"172.19.0.2"}).error(), "networksetup -setdnsservers Wi-Fi 172.19.0.2 failed");
  EXPECT_EQ(set_dns_servers("Wi-Fi", {}).error(), "networksetup -setdnsservers Wi-Fi Empty failed");

  testing::TempDir nothing_here;
  std::string saved = ::getenv("PATH");
  ::setenv("PATH", nothing_here.path().c_str(), 1);
  auto tunnel = set_dns_servers("Wi-Fi", {"172.19.0.2"});
  auto empty = set_dns_servers("Wi-Fi", {});
  auto get = get_dns_servers("Wi-Fi");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(tunnel.error(), "networksetup setdnsservers: No such file or directory");
  EXPECT_EQ(empty.error(), "networksetup setdnsservers Empty: No such file or directory");
  EXPECT_EQ(get.error(), "networksetup getdnsservers: No such file or directory");
}

TEST_F(MacosTools, FlushRunsBothCacheCommands) {
  flush_dns_cache();
  EXPECT_EQ(tools.calls(), (Calls{{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}}));
}

}  // namespace
}  // namespace kivo::macos_dns
