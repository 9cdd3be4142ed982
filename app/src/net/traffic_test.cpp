/*
 * Checks the Clash traffic reader at three levels: the strict parsers for a traffic line and a
 * connection snapshot, the network readers against a loopback server that plays a chunked
 * `/traffic` stream frame by frame, and the `vpn_traffic_stats` command against the shared `VPN`
 * record. The server checks the target and the Bearer secret first and answers 401 otherwise, so a
 * wrong secret shows up as zeros or none. The command tests reset `VPN` before and after their
 * checks because that record is shared by every test in the process.
 */
#include "net/traffic.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "fake_shell.h"
#include "testing_server.h"
#include "session/vpn_state.h"

namespace kivo::net {

// gtest finds this printer by argument lookup for failure messages; it shows only the rates, so a
// mismatch in the optional totals prints as two equal-looking values.
void PrintTo(const TrafficStats& s, std::ostream* os) { *os << "{up " << s.up << ", down " << s.down << "}"; }

namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;

TEST(TrafficLine, ParsesOnlyAStrictObject) {
  struct Case {
    const char* text;
    std::optional<TrafficStats> want;
  } cases[] = {
      {R"({"up":1200,"down":3400})", TrafficStats{1200, 3400}},
      {R"({"down":7,"up":8,"total":{"a":[1,-2.5,"x"]},"x":null})", TrafficStats{8, 7}},
      {R"({"up":18446744073709551615,"down":0})", TrafficStats{18446744073709551615ull, 0}},
      {R"({"up":1,"down":2,"x":1,"x":2})", TrafficStats{1, 2}},  // duplicates of other members are ignored
      {R"({"up":-1,"down":2})", std::nullopt},
      {R"({"up":1.5,"down":2})", std::nullopt},
      {R"({"up":1e3,"down":2})", std::nullopt},
      {R"({"up":18446744073709551616,"down":2})", std::nullopt},
      {R"({"up":1})", std::nullopt},
      {R"({"down":1})", std::nullopt},
      {R"({"up":1,"down":2,"up":3})", std::nullopt},
      {R"({"up":1,"down":2,"down":2})", std::nullopt},
      {R"({"up":"1","down":2})", std::nullopt},
      {R"({"up":null,"down":2})", std::nullopt},
      {R"({"up":{"v":1},"down":2})", std::nullopt},
      {R"({"up":[1],"down":2})", std::nullopt},
      {R"({"x":{"up":1,"down":2}})", std::nullopt},
      {R"([{"up":1,"down":2}])", std::nullopt},
      {R"({"up":1,"down":2} {})", std::nullopt},
      {R"({"up":1,"down":2)", std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
  };
  // The defaulted equality also compares `up_total` and `down_total`, so each expected value,
  // which has no totals, also asserts that the line parser never fills them.
  for (const auto& c : cases) EXPECT_EQ(parse_traffic_line(c.text), c.want) << c.text;
}

// A stand-in of the Clash API: checks the secret, then plays `frames` of a chunked stream.
struct Frame {
  std::string data;
  std::chrono::milliseconds pause_before{0};
};

// Frames one piece of a chunked body: the size in hex, CRLF, the data, CRLF; 5000 bytes give
// "1388\r\n", then the 5000 bytes, then CRLF.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The frames are captured by copy because the handler runs after this function returns. Without
// `end_stream` the body never ends, so a reading that succeeds there shows the reader stopped at
// the first line feed rather than at the end of the body.
LoopbackServer clash_api(std::vector<Frame> frames, bool end_stream = false) {
  return LoopbackServer([frames, end_stream](const auto& req, Connection& conn) {
    if (req.target != "/traffic" || req.header("Authorization") != "Bearer s3cret") {
      conn.send(testing::http_answer(401, "Unauthorized", R"({"message":"Unauthorized"})"));
      return;
    }
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& f : frames) {
      if (!conn.wait(f.pause_before)) return;
      conn.send(chunk(f.data));
    }
    if (end_stream) {
      conn.send("0\r\n\r\n");
      return;
    }
    conn.wait(10s);  // a live stream stays open
  });
}

// The server picks its own port, so each test builds the controller address from it.
std::string controller(const LoopbackServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// The cases cover how the first line is cut out of the body: a line split over two chunks 100 ms
// apart must be joined ("12" and "00" give 1200), blanks and a CR around it are dropped, and the
// end of the body counts as a line end; a line that fails to parse gives zeros rather than a try
// at the next line.
TEST(TrafficRead, TakesTheFirstLineOfTheStream) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    bool end_stream;
    TrafficStats want;
  } cases[] = {
      {"one line", {{"{\"up\":1200,\"down\":3400,\"extra\":true}\n"}}, false, {1200, 3400}},
      {"more lines in one frame", {{"{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n"}}, false, {1, 2}},
      {"a line over two frames", {{"{\"up\":12"}, {"00,\"down\":34}\n", 100ms}}, false, {1200, 34}},
      {"blanks around the line", {{" "}, {" {\"up\":5,\"down\":6}\r\n", 50ms}}, false, {5, 6}},
      {"the body ends without a line feed", {{"{\"up\":7,\"down\":8}"}}, true, {7, 8}},
      {"a negative number", {{"{\"up\":-1,\"down\":8}\n"}}, false, {0, 0}},
      {"a fraction", {{"{\"up\":1.5,\"down\":8}\n"}}, false, {0, 0}},
      {"no down", {{"{\"up\":1}\n"}}, false, {0, 0}},
      {"invalid UTF-8 around the object", {{"\xFF{\"up\":1,\"down\":2}\n"}}, false, {0, 0}},
      // More than 4096 bytes without a line feed stops the reading: the object that follows
      // is never read.
      {"over 4096 bytes without a line feed", {{std::string(5000, ' ')}, {"{\"up\":1,\"down\":2}", 100ms}}, true, {0, 0}},
  };
  for (const auto& c : cases) {
    auto server = clash_api(c.frames, c.end_stream);
    EXPECT_EQ(read_traffic(controller(server), "s3cret"), c.want) << c.name;
  }
}

TEST(TrafficRead, AWrongSecretGivesZeros) {
  auto server = clash_api({{"{\"up\":1,\"down\":2}\n"}});
  EXPECT_EQ(read_traffic(controller(server), "wrong"), TrafficStats{});
  // Exactly one request is recorded, so a refused secret is not retried, and the header carries
  // the wrong secret as it was given.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer wrong");
}

TEST(TrafficRead, ASilentServerGivesZerosAfterTheLimit) {
  LoopbackServer silent([](const auto&, Connection& conn) { conn.wait(10s); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_traffic(controller(silent), "s3cret"), TrafficStats{});
  auto took = std::chrono::steady_clock::now() - start;
  // The bounds leave slack around the 2000 ms `kTrafficLimit`: at least 1900 ms shows the limit
  // was waited out, under 3500 ms shows the 10 s silence was not.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);

  // Headers in time but no line: the same limit covers the body.
  auto headers_only = clash_api({});
  start = std::chrono::steady_clock::now();
  // `clash_api({})` sends the headers at once and then holds the stream open for 10 s; with a 300
  // ms limit the call must return well under 1500 ms.
  EXPECT_EQ(read_traffic(controller(headers_only), "s3cret", 300ms), TrafficStats{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(TrafficRead, NothingListeningGivesZeros) {
  std::uint16_t port;
  {
    // The server is destroyed at the end of the block, leaving a port that was just in use with
    // nothing listening on it.
    LoopbackServer gone([](const auto&, auto&) {});
    port = gone.port();
  }
  EXPECT_EQ(read_traffic("127.0.0.1:" + std::to_string(port), "s3cret"), TrafficStats{});
}

TEST(ConnectionTotals, TakesTheTwoTotalsAndSkipsTheList) {
  struct Case {
    const char* text;
    std::optional<TrafficTotals> want;
  } cases[] = {
      {R"({"downloadTotal":3400,"uploadTotal":1200,"connections":[{"id":"a","upload":9,"download":9,"metadata":{}}],"memory":1})",
       TrafficTotals{1200, 3400}},
      {R"({"uploadTotal":0,"downloadTotal":0,"connections":null})", TrafficTotals{0, 0}},
      {R"({"downloadTotal":1,"connections":[]})", std::nullopt},
      {R"({"downloadTotal":1,"uploadTotal":2,"uploadTotal":3})", std::nullopt},
      {R"({"downloadTotal":-1,"uploadTotal":2})", std::nullopt},
      {R"({"connections":[{"downloadTotal":1,"uploadTotal":2}]})", std::nullopt},
      {"", std::nullopt},
  };
  // Duplicated totals, a negative total and totals found only inside a connection all give none,
  // while a null `connections` is accepted.
  for (const auto& c : cases) EXPECT_EQ(parse_connection_totals(c.text), c.want) << c.text;
}

TEST(ConnectionTotals, ReadFromTheSnapshotWithTheSecret) {
  // The list alone is `kConnectionsBodyLimit` bytes of `x`, so the whole body exceeds the limit
  // even though both totals come first in it.
  std::string big = R"({"downloadTotal":5,"uploadTotal":6,"connections":[")" + std::string(kConnectionsBodyLimit, 'x') + R"("]})";
  LoopbackServer server([&big](const auto& req, Connection& conn) {
    if (req.header("Authorization") != "Bearer s3cret") {
      conn.send(testing::http_answer(401, "Unauthorized", R"({"message":"Unauthorized"})"));
    } else if (req.target == "/connections") {
      conn.send(testing::http_answer(200, "OK", R"({"downloadTotal":3400,"uploadTotal":1200,"connections":[]})"));
    } else if (req.target == "/big/connections") {
      conn.send(testing::http_answer(200, "OK", big));
    } else {
      conn.send(testing::http_answer(404, "Not Found", "404 page not found"));
    }
  });
  EXPECT_EQ(read_totals(controller(server), "s3cret"), (TrafficTotals{1200, 3400}));
  EXPECT_EQ(read_totals(controller(server), "wrong"), std::nullopt);
  // Appending "/big" to the controller makes the reader ask for "/big/connections", which serves
  // the oversized body.
  EXPECT_EQ(read_totals(controller(server) + "/big", "s3cret"), std::nullopt);  // over the limit
}

TEST(TrafficStatsCommand, ZerosWithoutASessionOrSecret) {
  kivo::testing::FakeShell app;
  {
    // `VPN` is shared across tests, so it is reset to an empty record here and again at the end.
    auto state = VPN.lock();
    ASSERT_TRUE(state.ok());
    **state = VpnState{};
  }
  auto none = vpn_traffic_stats(app);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, TrafficStats{});

  {
    // The test process's own pid passes for a live helper; with no secret the command still
    // returns zeros and sends no request.
    auto state = VPN.lock();
    (*state)->helper_pid = static_cast<std::uint32_t>(::getpid());  // alive, but no secret
  }
  auto no_secret = vpn_traffic_stats(app);
  ASSERT_TRUE(no_secret.ok());
  EXPECT_EQ(*no_secret, TrafficStats{});
  // With no totals, `to_json` writes just the two rates.
  EXPECT_EQ(to_json(*no_secret).dump(), R"({"up":0,"down":0})");

  {
    auto state = VPN.lock();
    **state = VpnState{};
  }
}

TEST(TrafficStatsCommand, APoisonedRecordIsAnError) {
  kivo::testing::FakeShell app;
  try {
    auto state = VPN.lock();
    // Throwing while the lock is held poisons `VPN`.
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(VPN.is_poisoned());
  auto r = vpn_traffic_stats(app);
  // The poison is cleared before the assertions, so a failing ASSERT, which returns at once,
  // cannot leave the record poisoned for later tests.
  VPN.clear_poison();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace kivo::net
