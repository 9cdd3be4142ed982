#include "net/exit_ip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fake_shell.h"
#include "testing_server.h"
#include "session/vpn_state.h"

namespace kivo::net {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::http_answer;
using testing::LoopbackServer;

ExitIpSettings at(const LoopbackServer& server, std::chrono::milliseconds header_limit = 5000ms) {
  return ExitIpSettings{server.base() + "/", header_limit};
}

TEST(ExitIp, TheEchoServiceIsTheBuildSettingUnlessTheEnvironmentNamesOne) {
  unsetenv("KIVO_EXIT_IP_URL");
  EXPECT_EQ(ExitIpSettings{}.echo_url, config::kExitIpUrl);
  setenv("KIVO_EXIT_IP_URL", "", 1);
  EXPECT_EQ(ExitIpSettings{}.echo_url, config::kExitIpUrl);
  setenv("KIVO_EXIT_IP_URL", "http://192.0.2.10/", 1);
  EXPECT_EQ(ExitIpSettings{}.echo_url, "http://192.0.2.10/");
  unsetenv("KIVO_EXIT_IP_URL");
}

TEST(ExitIp, TakesTheTrimmedAnswerOfASuccess) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> want;
  } cases[] = {
      {"address and line feed", http_answer(200, "OK", "203.0.113.7\n"), "203.0.113.7"},
      {"IPv6 among blanks", http_answer(200, "OK", " \t2001:db8::1\r\n"), "2001:db8::1"},
      {"not validated", http_answer(200, "OK", "hello"), "hello"},
      {"empty answer", http_answer(200, "OK", ""), std::nullopt},
      {"only blanks", http_answer(200, "OK", " \n "), std::nullopt},
      {"status 503", http_answer(503, "Service Unavailable", "203.0.113.7"), std::nullopt},
      {"status 302", http_answer(302, "Found", "203.0.113.7", {{"Location", "/elsewhere"}}), std::nullopt},
      // A body cut short counts as empty.
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n203.0.113.7", std::nullopt},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const auto&, Connection& conn) { conn.send(c.answer); });
    EXPECT_EQ(query_exit_ip(at(server)), c.want) << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/");
  }
}

TEST(ExitIp, TheLimitCoversTheHeadersOnly) {
  LoopbackServer silent([](const auto&, Connection& conn) { conn.wait(10s); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_exit_ip(at(silent, 400ms)), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2000ms);

  // Headers at once, the body only after the header limit has passed: still read.
  LoopbackServer slow_body([](const auto&, Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.");
    conn.wait(700ms);
    conn.send("113.7");
  });
  EXPECT_EQ(query_exit_ip(at(slow_body, 400ms)), "203.0.113.7");
}

TEST(ExitIp, NoSessionMeansNoRequest) {
  kivo::testing::FakeShell app;
  LoopbackServer server([](const auto&, Connection& conn) { conn.send(http_answer(200, "OK", "203.0.113.7")); });
  {
    auto state = VPN.lock();
    ASSERT_TRUE(state.ok());
    **state = VpnState{};
  }
  auto none = fetch_exit_ip(app, at(server));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(server.connections(), 0);

  {
    auto state = VPN.lock();
    (*state)->helper_pid = static_cast<std::uint32_t>(::getpid());
  }
  auto running = fetch_exit_ip(app, at(server));
  {
    auto state = VPN.lock();
    **state = VpnState{};
  }
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, "203.0.113.7");
}

}  // namespace
}  // namespace kivo::net
