#include "dns/system_dns.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_dns_tools.h"
#include "logs/log_ring.h"
#include "session/vpn_state.h"

namespace kivo {
namespace {

using testing::FakeDnsTools;
using testing::FakeShell;
using testing::TempDir;
using Servers = std::vector<std::string>;

struct Log {
  std::string level, message;
  bool operator==(const Log&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Log& l) { return os << l.level << ": " << l.message; }

std::vector<Log> app_logs() {
  std::vector<Log> out;
  for (const auto& l : log_ring().snapshot())
    if (l.source == "app") out.push_back({l.level, l.message});
  return out;
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DnsBackendChoice, TheApplicationSetsDnsOnlyOnMacos) {
  EXPECT_EQ(choose_dns_backend({.apple = true}), DnsBackend::Networksetup);
  EXPECT_EQ(choose_dns_backend({}), DnsBackend::Helper);
}

// The application-level operations over a stand-in tool and a fake shell with its own data directory.
class SystemDns : public ::testing::Test {
 protected:
  FakeDnsTools tools;
  TempDir tmp;
  std::filesystem::path data = tmp.path() / "dev.kivo.desktop";
  FakeShell app{data};

  void SetUp() override {
    VPN.clear_poison();
    **VPN.lock() = VpnState{};
    clear_vpn_logs();
    set_dns_backend_override(DnsBackend::Networksetup);
    tools.use_fixture("service-order", "listnetworkserviceorder.txt");
    tools.use_fixture("route-default", "route-get-default-en0.txt");
  }
  void TearDown() override {
    set_dns_backend_override(std::nullopt);
    **VPN.lock() = VpnState{};
  }

  std::vector<std::vector<std::string>> dns_changes() {
    std::vector<std::vector<std::string>> out;
    for (auto& c : tools.calls_of("networksetup"))
      if (c.size() > 1 && c[1] == "-setdnsservers") out.emplace_back(c.begin() + 2, c.end());
    return out;
  }

  // What the session controller does, in the order it does it.
  void connect() {
    auto service = resolve_primary_service();
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE(save_pinned_dns_service(app, *service));
    ASSERT_TRUE(apply_tun_dns_logged(app, *service));
  }
  void teardown() {
    auto service = load_pinned_dns_service(app);
    if (!service) {
      auto primary = resolve_primary_service();
      ASSERT_TRUE(primary);
      service = *primary;
    }
    auto cleared = clear_tun_dns_if_active_logged(app, *service);
    if (cleared.ok()) clear_pinned_dns_service(app);
  }
};

TEST_F(SystemDns, ApplyRecordsTheOwnServersAndTheRestoreGivesThemBack) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53", "1.1.1.1"});
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(tools.service_dns("Wi-Fi"), Servers{"172.19.0.2"});
  EXPECT_EQ(read(data / "dns-servers.txt"), "Wi-Fi\n192.168.1.53\n1.1.1.1\n");
  EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{
                               {"networksetup", "-getdnsservers", "Wi-Fi"},
                               {"networksetup", "-setdnsservers", "Wi-Fi", "172.19.0.2"},
                               {"dscacheutil", "-flushcache"},
                               {"killall", "-HUP", "mDNSResponder"},
                               {"networksetup", "-getdnsservers", "Wi-Fi"},
                           }));

  ASSERT_TRUE(clear_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(tools.service_dns("Wi-Fi"), (Servers{"192.168.1.53", "1.1.1.1"}));
  EXPECT_EQ(app_logs(), (std::vector<Log>{{"info", "DNS override Wi-Fi → 172.19.0.2"},
                                          {"info", "DNS restored on Wi-Fi to 192.168.1.53, 1.1.1.1"}}));
}

TEST_F(SystemDns, AServiceWithoutOwnServersIsClearedToEmpty) {
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(read(data / "dns-servers.txt"), "Wi-Fi\n");
  ASSERT_TRUE(clear_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(dns_changes(), (std::vector<Servers>{{"Wi-Fi", "172.19.0.2"}, {"Wi-Fi", "Empty"}}));
  EXPECT_EQ(app_logs().back(), (Log{"info", "DNS cleared on Wi-Fi (DHCP)"}));

  // A record made for another service is not applied to this one.
  tools.set_service_dns("Wi-Fi", {"172.19.0.2"});
  ASSERT_TRUE(save_dns_servers_record(app, {"Ethernet", {"10.0.0.53"}}));
  ASSERT_TRUE(clear_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_TRUE(tools.service_dns("Wi-Fi").empty());
}

TEST_F(SystemDns, ReapplyingKeepsTheFirstRecordAndDropsTheTunnelAddress) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53"});
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));  // reconciliation after a restart
  EXPECT_EQ(read(data / "dns-servers.txt"), "Wi-Fi\n192.168.1.53\n");

  tools.set_service_dns("Wi-Fi", {"172.19.0.2", "8.8.8.8"});  // a half-done state from elsewhere
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(read(data / "dns-servers.txt"), "Wi-Fi\n8.8.8.8\n");
}

TEST_F(SystemDns, ApplyFailureIsLoggedAndReturned) {
  tools.write_state("fail-setdnsservers");
  auto applied = apply_tun_dns_logged(app, "Wi-Fi");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "networksetup -setdnsservers Wi-Fi 172.19.0.2 failed");
  EXPECT_EQ(app_logs(),
            (std::vector<Log>{{"error", "DNS override failed for Wi-Fi: networksetup -setdnsservers Wi-Fi 172.19.0.2 failed"}}));
  EXPECT_TRUE(tools.calls_of("dscacheutil").empty());
}

TEST_F(SystemDns, ApplyRefusesToChangeWhatItCouldNotRecord) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53"});
  std::filesystem::create_directories(tmp.path());
  std::ofstream(data) << "a file where the data directory should be";
  auto applied = apply_tun_dns_logged(app, "Wi-Fi");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "record DNS servers: Not a directory");
  EXPECT_EQ(app_logs().back().message, "DNS override failed for Wi-Fi: record DNS servers: Not a directory");
  EXPECT_EQ(tools.service_dns("Wi-Fi"), Servers{"192.168.1.53"});
}

TEST_F(SystemDns, VerificationMismatchesOnlyWarn) {
  tools.write_state("ignore-setdnsservers");  // the tool says yes and changes nothing
  ASSERT_TRUE(apply_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(app_logs().back(), (Log{"warn", "DNS override applied but Wi-Fi is not using 172.19.0.2"}));

  tools.set_service_dns("Wi-Fi", {"172.19.0.2"});
  ASSERT_TRUE(clear_tun_dns_logged(app, "Wi-Fi"));
  EXPECT_EQ(app_logs().back(), (Log{"warn", "DNS clear reported ok but Wi-Fi still has 172.19.0.2"}));
}

TEST_F(SystemDns, ClearFailureIsLoggedAndReturned) {
  tools.write_state("fail-setdnsservers");
  EXPECT_EQ(clear_tun_dns_logged(app, "Wi-Fi").error(), "networksetup -setdnsservers Wi-Fi Empty failed");
  EXPECT_EQ(app_logs(),
            (std::vector<Log>{{"error", "DNS clear failed for Wi-Fi: networksetup -setdnsservers Wi-Fi Empty failed"}}));
}

TEST_F(SystemDns, GuardedClearTouchesOnlyAServiceHoldingTheTunnelAddress) {
  struct Case {
    std::string name;
    Servers before;
    bool want_cleared;
  } cases[] = {
      {"own servers, never touched", {"192.168.1.53"}, false},
      {"re-configured while connected", {"9.9.9.9"}, false},
      {"tunnel address plus another", {"172.19.0.2", "8.8.8.8"}, false},
      {"no servers", {}, false},
      {"Kivo's override", {"172.19.0.2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.set_service_dns("Wi-Fi", c.before);
    tools.clear_calls();
    auto cleared = clear_tun_dns_if_active_logged(app, "Wi-Fi");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ(*cleared, c.want_cleared);
    EXPECT_EQ(dns_changes().size(), c.want_cleared ? 1u : 0u);
    if (!c.want_cleared) {
      EXPECT_EQ(tools.service_dns("Wi-Fi"), c.before);
    }
  }

  // Unreadable servers: the override may still be there, so the answer is an error (keep the pin).
  clear_vpn_logs();
  auto unknown = clear_tun_dns_if_active_logged(app, "Wi-Fi 2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "networksetup -getdnsservers Wi-Fi 2 failed");
  EXPECT_EQ(app_logs(), (std::vector<Log>{{"error", "DNS clear failed for Wi-Fi 2: networksetup -getdnsservers Wi-Fi 2 failed"}}));
}

TEST_F(SystemDns, SessionWithOwnServersEndsWithThemRestored) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53", "1.1.1.1"});
  connect();
  EXPECT_TRUE(is_tun_dns_active("Wi-Fi"));
  teardown();
  EXPECT_EQ(tools.service_dns("Wi-Fi"), (Servers{"192.168.1.53", "1.1.1.1"}));
  EXPECT_FALSE(std::filesystem::exists(data / "dns-service.txt"));
  EXPECT_FALSE(std::filesystem::exists(data / "dns-servers.txt"));
}

TEST_F(SystemDns, CrashWhileConnectedIsRepairedFromTheFiles) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53"});
  connect();
  **VPN.lock() = VpnState{};  // the process ended; only the files remain

  FakeShell restarted{data};
  auto pinned = load_pinned_dns_service(restarted);
  ASSERT_EQ(pinned, "Wi-Fi");
  ASSERT_TRUE(is_tun_dns_active(*pinned));
  auto cleared = clear_tun_dns_if_active_logged(restarted, *pinned);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ(tools.service_dns("Wi-Fi"), Servers{"192.168.1.53"});
}

TEST_F(SystemDns, TeardownWithoutASessionLeavesTheUsersDnsAlone) {
  tools.set_service_dns("Wi-Fi", {"192.168.1.53"});
  teardown();  // quitting, or signing out, with nothing connected
  EXPECT_TRUE(dns_changes().empty());
  EXPECT_EQ(tools.service_dns("Wi-Fi"), Servers{"192.168.1.53"});

  // A start that fails before the override: the pin exists, the service was never changed.
  ASSERT_TRUE(save_pinned_dns_service(app, "Wi-Fi"));
  teardown();
  EXPECT_TRUE(dns_changes().empty());
  EXPECT_EQ(load_pinned_dns_service(app), std::nullopt);
}

// Linux: the helper sets DNS on the tunnel's link; here no tool runs, no pin is kept, nothing is logged.
TEST_F(SystemDns, WithTheHelperBackendNothingRunsHere) {
  set_dns_backend_override(DnsBackend::Helper);
  tools.use_fixture("ip-route-default", "ip-route-default.txt");
  EXPECT_EQ(*resolve_primary_service(), "system");
  ASSERT_TRUE(apply_tun_dns_logged(app, "system"));
  EXPECT_FALSE(is_tun_dns_active("system"));
  EXPECT_EQ(*clear_tun_dns_if_active_logged(app, "system"), false);
  ASSERT_TRUE(clear_tun_dns_logged(app, "system"));
  EXPECT_TRUE(app_logs().empty());
  for (const char* tool : {"resolvectl", "networksetup", "ip", "route"}) EXPECT_TRUE(tools.calls_of(tool).empty()) << tool;
}

}  // namespace
}  // namespace kivo
