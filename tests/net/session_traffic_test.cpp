// vpn_traffic_stats and fetch_exit_ip through the session record, against the sing-box
// stand-in. Run inside a network namespace of its own (see CMakeLists.txt): 9090 is fixed.
#include <gtest/gtest.h>

#include <future>

#include "bridge/commands.h"
#include "dns/system_dns.h"
#include "fake_dns_tools.h"
#include "fake_shell.h"
#include "net/exit_ip.h"
#include "testing_server.h"
#include "net/traffic.h"
#include "session/controller.h"
#include "session/vpn_state.h"
#include "stub_session.h"

namespace kivo::nettest {
namespace {

using namespace std::chrono_literals;

std::string stub_path() {
  const char* p = std::getenv("KIVO_SINGBOX_STUB");
  return p ? p : "";
}

Result<Json> call(Shell& app, const std::string& name) {
  std::promise<Result<Json>> done;
  auto fut = done.get_future();
  bridge::dispatch(app, name, Json::object(), [&done](Result<Json> r) { done.set_value(std::move(r)); });
  if (fut.wait_for(10s) != std::future_status::ready) return err("no reply");
  return fut.get();
}

void record(std::optional<std::uint32_t> pid, std::optional<std::string> secret, std::optional<std::string> dns = {}) {
  auto state = VPN.lock();
  ASSERT_TRUE(state.ok());
  **state = VpnState{pid, std::move(secret), std::move(dns)};
}

VpnState recorded() {
  auto state = VPN.lock();
  return **state;
}

class StubSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (stub_path().empty()) GTEST_SKIP() << "KIVO_SINGBOX_STUB is not set";
    // A dead core's session is ended for real: no helper to reach, stand-in DNS tools.
    ::setenv("KIVO_HELPER_SOCKET", (dir_.path() / "no-helper.sock").c_str(), 1);
    set_dns_backend_override(DnsBackend::Networksetup);
    tools_.use_fixture("service-order", "listnetworkserviceorder.txt");
    tools_.use_fixture("route-default", "route-get-default-en0.txt");
    ASSERT_FALSE(port_open(9090)) << "127.0.0.1:9090 is taken: run in a network namespace of its own";
    stub_ = std::make_unique<StubSingbox>(stub_path(), dir_.path().string(), "c1ash-secret", "1200,3400");
  }
  void TearDown() override {
    stub_.reset();
    record({}, {});
    set_dns_backend_override(std::nullopt);
  }
  testing::FakeDnsTools tools_;
  testing::TempDir dir_;
  testing::FakeShell app_;
  std::unique_ptr<StubSingbox> stub_;
};

TEST_F(StubSession, TrafficOfTheRunningSession) {
  record(static_cast<std::uint32_t>(stub_->pid()), "c1ash-secret");
  auto r = call(app_, "vpn_traffic_stats");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"up":1200,"down":3400})");

  // A secret that is not the configuration's: the API answers 401, the rates are zero.
  record(static_cast<std::uint32_t>(stub_->pid()), "another");
  EXPECT_EQ(call(app_, "vpn_traffic_stats")->dump(), R"({"up":0,"down":0})");

  // No secret recorded: zero without asking.
  record(static_cast<std::uint32_t>(stub_->pid()), std::nullopt);
  EXPECT_EQ(call(app_, "vpn_traffic_stats")->dump(), R"({"up":0,"down":0})");
}

// The traffic poll is often the first to see a dead core: it ends the session there and then,
// once, DNS included, and the interface hears of it.
TEST_F(StubSession, AnEndedSingboxEndsItsSessionOnce) {
  record(static_cast<std::uint32_t>(stub_->pid()), "c1ash-secret", "Wi-Fi");
  tools_.set_service_dns("Wi-Fi", {"172.19.0.2"});  // still pointing at the tunnel
  EXPECT_EQ(call(app_, "vpn_traffic_stats")->dump(), R"({"up":1200,"down":3400})");
  EXPECT_TRUE(app_.events_named("vpn-stopped").empty());
  stub_->stop();
  EXPECT_EQ(call(app_, "vpn_traffic_stats")->dump(), R"({"up":0,"down":0})");
  auto after = recorded();
  EXPECT_FALSE(after.helper_pid);
  EXPECT_FALSE(after.clash_secret);
  EXPECT_FALSE(after.dns_service);
  EXPECT_EQ(app_.events_named("vpn-stopped").size(), 1u);
  EXPECT_EQ(tools_.service_dns("Wi-Fi"), std::vector<std::string>{}) << "the tunnel's DNS is taken back";

  // Later callers (status, the exit address, the tail) find the session already ended.
  EXPECT_EQ(call(app_, "vpn_status")->dump(), R"("stopped")");
  EXPECT_EQ(call(app_, "vpn_traffic_stats")->dump(), R"({"up":0,"down":0})");
  EXPECT_EQ(app_.events_named("vpn-stopped").size(), 1u);
}

TEST_F(StubSession, ExitAddressOnlyWhileTheSessionRuns) {
  net::testing::LoopbackServer echo(
      [](const auto&, auto& conn) { conn.send(net::testing::http_answer(200, "OK", "198.51.100.23\n")); });
  net::ExitIpSettings settings{echo.base() + "/", 5000ms};
  record(static_cast<std::uint32_t>(stub_->pid()), "c1ash-secret");
  auto running = net::fetch_exit_ip(app_, settings);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, "198.51.100.23");

  stub_->stop();
  auto stopped = net::fetch_exit_ip(app_, settings);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, std::nullopt);
  EXPECT_EQ(echo.connections(), 1);
}

}  // namespace
}  // namespace kivo::nettest
