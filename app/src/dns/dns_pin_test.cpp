#include "dns/dns_pin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fake_shell.h"
#include "session/vpn_state.h"

namespace kivo {
namespace {

using testing::FakeShell;
using testing::TempDir;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::optional<std::string> memory_pin() {
  auto held = VPN.lock();
  return held.ok() ? (*held)->dns_service : std::nullopt;
}

class DnsPin : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path data = tmp.path() / "Application Support" / "dev.kivo.desktop";
  FakeShell app{data};

  void SetUp() override { reset_vpn(); }
  void TearDown() override { reset_vpn(); }
  static void reset_vpn() {
    VPN.clear_poison();
    auto held = VPN.lock();
    **held = VpnState{};
  }
};

TEST_F(DnsPin, SaveWritesTheNameExactlyAndLoadReadsItBack) {
  ASSERT_TRUE(save_pinned_dns_service(app, "USB 10/100/1000 LAN"));  // creates the missing directories
  EXPECT_EQ(read(data / "dns-service.txt"), "USB 10/100/1000 LAN");
  EXPECT_EQ(memory_pin(), "USB 10/100/1000 LAN");
  EXPECT_EQ(dns_service_pin_path(app), data / "dns-service.txt");
  EXPECT_EQ(load_pinned_dns_service(app), "USB 10/100/1000 LAN");
}

TEST_F(DnsPin, LoadTrimsTheFileAndPrefersMemory) {
  struct Case {
    std::string name;
    std::optional<std::string> memory, file;
    std::optional<std::string> want;
  } cases[] = {
      {"file with a trailing line feed", std::nullopt, "Wi-Fi\n", "Wi-Fi"},
      {"file with blanks around", std::nullopt, "  Thunderbolt Bridge \r\n", "Thunderbolt Bridge"},
      {"empty file", std::nullopt, "", std::nullopt},
      {"blank file", std::nullopt, " \n\t", std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"memory first", "Ethernet", "Wi-Fi", "Ethernet"},
      {"blank memory falls through to the file", "  ", "Wi-Fi", "Wi-Fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data / "dns-service.txt");
    if (c.file) write(data / "dns-service.txt", *c.file);
    (*VPN.lock())->dns_service = c.memory;
    EXPECT_EQ(load_pinned_dns_service(app), c.want);
  }
}

TEST_F(DnsPin, SaveFailuresKeepTheMemoryPin) {
  (*VPN.lock())->dns_service = "Ethernet";

  app.data_dir_error = "no home directory";
  EXPECT_EQ(save_pinned_dns_service(app, "Wi-Fi").error(), "app data dir: no home directory");
  EXPECT_EQ(dns_service_pin_path(app), std::nullopt);
  EXPECT_EQ(read_pinned_dns_service_file(app), std::nullopt);
  app.data_dir_error.reset();

  write(tmp.path() / "Application Support", "a file where the folder should be");
  auto saved = save_pinned_dns_service(app, "Wi-Fi");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
  EXPECT_EQ(memory_pin(), "Ethernet");
}

TEST_F(DnsPin, ClearRemovesMemoryPinFileAndServersRecord) {
  ASSERT_TRUE(save_pinned_dns_service(app, "Wi-Fi"));
  ASSERT_TRUE(save_dns_servers_record(app, {"Wi-Fi", {"1.1.1.1"}}));
  clear_pinned_dns_service(app);
  EXPECT_EQ(memory_pin(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data / "dns-service.txt"));
  EXPECT_FALSE(std::filesystem::exists(data / "dns-servers.txt"));
  clear_pinned_dns_service(app);  // nothing there any more: still fine
}

TEST_F(DnsPin, PoisonedRecordFallsBackToTheFileAndRefusesTheSave) {
  write(data / "dns-service.txt", "Wi-Fi");
  try {
    auto held = VPN.lock();
    throw std::runtime_error("a task failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(load_pinned_dns_service(app), "Wi-Fi");
  EXPECT_EQ(save_pinned_dns_service(app, "Ethernet").error(), "poisoned lock: another task failed inside");
  clear_pinned_dns_service(app);
  EXPECT_FALSE(std::filesystem::exists(data / "dns-service.txt"));
}

TEST_F(DnsPin, ServersRecordRoundTripsAndRejectsWhatIsNoServer) {
  const DnsServersRecord own{"USB 10/100/1000 LAN", {"192.168.1.53", "2001:db8::53", "fe80::1%en0"}};
  ASSERT_TRUE(save_dns_servers_record(app, own));
  EXPECT_EQ(read(data / "dns-servers.txt"), "USB 10/100/1000 LAN\n192.168.1.53\n2001:db8::53\nfe80::1%en0\n");
  EXPECT_EQ(load_dns_servers_record(app), own);

  struct Case {
    std::string name, text;
    std::optional<DnsServersRecord> want;
  } cases[] = {
      {"service without servers", "Wi-Fi\n", DnsServersRecord{"Wi-Fi", {}}},
      {"no final line feed, CRLF", "Wi-Fi\r\n1.1.1.1", DnsServersRecord{"Wi-Fi", {"1.1.1.1"}}},
      {"empty", "", std::nullopt},
      {"no service", "\n1.1.1.1\n", std::nullopt},
      {"an option in disguise", "Wi-Fi\n-setv6off\n", std::nullopt},
      {"a sentence", "Wi-Fi\nWi-Fi is not a recognized network service.\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dns_servers_record(c.text), c.want);
  }
}

}  // namespace
}  // namespace kivo
