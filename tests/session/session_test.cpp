// The session controller end to end: start, status, stop, teardown and reconciliation, with the
// backend running as the ordinary test user against the real helper (root) and the sing-box
// stand-in. The macOS path's DNS tools are stood in for, keeping their state in a folder the test
// reads; the Linux path's DNS is the helper's, on the stand-in's real TUN (LinuxSession).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dns/system_dns.h"
#include "fake_shell.h"
#include "helper_fixture.h"
#include "logs/log_ring.h"
#include "logs/log_tail.h"
#include "session/controller.h"
#include "session/vpn_state.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildOutcome;
using testsupport::HelperProcess;
using testsupport::TrustedDir;

constexpr const char* kService = "Wi-Fi";
constexpr const char* kServiceFile = "57692d4669";  // "Wi-Fi" as the stand-in names its state file
constexpr const char* kTunnel = "172.19.0.2";

// A port nothing listens on, for the stand-in's Clash API.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string config_json(int clash_port = free_port()) {
  return R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],"auto_route":true}],)"
         R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
         std::to_string(clash_port) + R"(","secret":"s3cret"}}})";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects failed expectations inside a child process; the parent asserts the text is empty.
struct Checks {
  std::string failures;
  void operator()(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  template <class A, class B>
  void eq(const A& got, const B& want, const std::string& what) {
    if (!(got == want)) {
      std::ostringstream os;
      os << what << ": got [" << got << "] want [" << want << "]";
      failures += os.str() + "\n";
    }
  }
};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helper as root";
    user_ = &testsupport::test_user();
    fs::remove_all(user_->home + "/.local");
    trusted_.install();
    // The stand-in tools must be reachable by the test user wherever the checkout lives.
    fs::copy(KIVO_FAKE_BIN_DIR, fake_bin(), fs::copy_options::recursive);
    // The DNS tools' state outlives each backend instance (crash tests use two).
    fs::create_directories(dns_state() / "dns");
    testsupport::write_file(dns_state() / "service-order", slurp(fs::path(KIVO_FAKE_BIN_DIR) / "fixtures/listnetworkserviceorder.txt"));
    testsupport::write_file(dns_state() / "route-default", slurp(fs::path(KIVO_FAKE_BIN_DIR) / "fixtures/route-get-default-en0.txt"));
    testsupport::run_command({"chown", "-R", std::to_string(user_->uid) + ":" + std::to_string(user_->gid), dns_state()});
  }

  // Sessions a test left running on purpose (crashes) end with it.
  void TearDown() override {
    if (user_) testsupport::run_command({"pkill", "-KILL", "-f", trusted_.path() + "/binaries/sing-box"});
  }

  fs::path fake_bin() const { return fs::path(trusted_.path()) / "fake-bin"; }
  fs::path dns_state() const { return fs::path(state_.path()) / "dns-state"; }
  fs::path data_dir() const { return user_->data_dir(); }

  // The user's own servers on the service before Kivo touches it (none: automatic).
  void set_user_dns(const std::vector<std::string>& servers) {
    std::string text;
    for (const auto& s : servers) text += s + "\n";
    testsupport::write_file(dns_state() / "dns" / kServiceFile, text, user_->uid, user_->gid);
  }
  std::string service_dns() const {
    std::string s = slurp(dns_state() / "dns" / kServiceFile);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    for (auto& c : s)
      if (c == '\n') c = ',';
    return s;
  }
  std::vector<std::string> dns_calls() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dns_state() / "calls.log"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("networksetup\t-setdnsservers", 0) == 0) {
        for (auto& c : line)
          if (c == '\t') c = ' ';
        out.push_back(line.substr(std::string("networksetup -setdnsservers ").size()));
      }
    return out;
  }

  // Runs `fn` as the test user with a fresh backend (fake shell, stand-in tools first on PATH).
  ChildOutcome as_user(const HelperProcess* helper, const std::function<void(testing::FakeShell&, Checks&)>& fn,
                       std::chrono::milliseconds timeout = 60s) {
    testsupport::Env env = helper ? helper->client_env() : testsupport::Env{{"KIVO_HELPER_SOCKET", "/nonexistent/kivo.sock"}};
    env.push_back({"PATH", fake_bin().string() + ":/usr/local/bin:/usr/bin:/bin"});
    env.push_back({"KIVO_FAKE_STATE", dns_state().string()});
    env.push_back({"KIVO_FAKE_LOG", (dns_state() / "calls.log").string()});
    const fs::path data = data_dir();
    const std::string resources = trusted_.path();
    return testsupport::run_as(
        *user_,
        [&, data, resources, backend = dns_backend_] {
          set_dns_backend_override(backend);
          testing::FakeShell app(data, fs::path(resources));
          Checks check;
          fn(app, check);
          return check.failures;
        },
        env, timeout);
  }

  static void expect_clean(const ChildOutcome& out) {
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, "");
  }

  const testsupport::TestUser* user_ = nullptr;
  TrustedDir trusted_;
  TrustedDir state_;
  // The macOS path (the app sets DNS through networksetup) unless a fixture says otherwise.
  DnsBackend dns_backend_ = DnsBackend::Networksetup;
};

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::optional<std::uint32_t> recorded_pid() {
  auto state = VPN.lock();
  if (!state) return std::nullopt;
  return (*state)->helper_pid;
}

bool ring_has(const std::string& source, const std::string& needle) {
  for (const auto& l : log_ring().snapshot())
    if (l.source == source && l.message.find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(Session, StartStatusLogsAndStopRestoreTheUsersServers) {
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_BURST_LINES", "3"}, {"KIVO_STUB_LINE_TEXT", "burst line"}});
  set_user_dns({"9.9.9.9", "1.0.0.1"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    auto started = start_vpn(app, config_json());
    check(started.ok(), "start: " + started.error());
    check(fs::exists(data_dir() / "sing-box.json"), "configuration written");
    check.eq(slurp(data_dir() / "dns-service.txt"), std::string(kService), "pin while connected");
    check.eq(service_dns(), std::string(kTunnel), "DNS while connected");
    auto status = vpn_status(app);
    check(status.ok() && *status == "running", "status running");
    auto pid = recorded_pid();
    check(pid.has_value() && testsupport::process_alive(static_cast<pid_t>(*pid)), "recorded pid alive");
    check(wait_until([] { return ring_has("sing-box", "burst line"); }, 5s), "sing-box lines reach the ring");

    auto stopped = stop_vpn(app);
    check(stopped.ok(), "stop");
    check(pid && wait_until([&] { return !testsupport::process_alive(static_cast<pid_t>(*pid)); }, 3s),
          "sing-box stopped");
    check(app.events_named("vpn-stopped").size() == 1, "one vpn-stopped");
    check(app.notifications().empty() && app.events_named("vpn-dropped").empty(), "a stop asked for is no news");
    check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
    check(!recorded_pid().has_value(), "record idle");
    auto after = vpn_status(app);
    check(after.ok() && *after == "stopped", "status stopped");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9,1.0.0.1") << "the user's own servers come back";
  EXPECT_EQ(join(dns_calls()), std::string(kService) + " " + kTunnel + "," + kService + " 9.9.9.9 1.0.0.1");
  // The configuration carries the proxy keys and the Clash secret: the owner alone reads it.
  EXPECT_EQ(fs::status(data_dir() / "sing-box.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Session, AServiceWithoutOwnServersGoesBackToEmpty) {
  HelperProcess helper;
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    auto started = start_vpn(app, config_json());
    check(started.ok(), "start: " + started.error());
    check(stop_vpn(app).ok(), "stop");
  });
  expect_clean(out);
  EXPECT_EQ(join(dns_calls()), std::string(kService) + " " + kTunnel + "," + kService + " Empty");
}

TEST_F(Session, StopWithNothingRunningStillStopsAndAnnounces) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    check(stop_vpn(app).ok(), "stop resolves");
    check.eq(app.events_named("vpn-stopped").size(), 1u, "vpn-stopped events");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9") << "quitting with no session leaves the user's servers alone";
  EXPECT_TRUE(dns_calls().empty());
}

TEST_F(Session, ASecondStartEndsTheFirstSessionFirst) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "first start: " + r.error()); }
    auto first = recorded_pid();
    auto second_start = start_vpn(app, config_json());
    check(second_start.ok(), "second start: " + second_start.error());
    auto second = recorded_pid();
    check(first && second && *first != *second, "a new process is recorded");
    check(first && !testsupport::process_alive(static_cast<pid_t>(*first)), "the first process is gone");
    check(app.events_named("vpn-stopped").empty(), "a restart sends no vpn-stopped");
    check(stop_vpn(app).ok(), "stop");
  });
  expect_clean(out);
  // First session: set, given back before the second start; second session: set, given back.
  EXPECT_EQ(join(dns_calls()), "Wi-Fi 172.19.0.2,Wi-Fi 9.9.9.9,Wi-Fi 172.19.0.2,Wi-Fi 9.9.9.9");
  EXPECT_EQ(service_dns(), "9.9.9.9");
}

TEST_F(Session, HelperNotReachableAfterTheConfigurationIsWritten) {
  auto out = as_user(nullptr, [&](testing::FakeShell& app, Checks& check) {
    auto r = start_vpn(app, config_json());
    check.eq(r.ok() ? std::string("ok") : r.error(),
             std::string("VPN helper is not installed or not running. Open Settings → Advanced and install the VPN "
                         "helper (or run: make install-helper)."),
             "error");
    check(fs::exists(data_dir() / "sing-box.json"), "configuration written first");
    check(!fs::exists(data_dir() / "dns-service.txt"), "nothing pinned");
  });
  expect_clean(out);
  EXPECT_TRUE(dns_calls().empty());
}

TEST_F(Session, ACoreThatDiesDuringTheHelpersWaitGivesTheHelpersText) {
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_IMMEDIATELY", "1:configure tun interface: operation not permitted"}});
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    auto r = start_vpn(app, config_json());
    check(!r.ok(), "start fails");
    check(r.error().find("configure tun interface: operation not permitted") != std::string::npos,
          "the log tail travels with the error: " + r.error());
    check(!recorded_pid().has_value(), "record idle");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9");
  EXPECT_TRUE(dns_calls().empty()) << "the override was never applied";
}

TEST_F(Session, ACoreGoneRightAfterTheHelpersAnswerUndoesThePin) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  // A `ps` that finds nothing stands for sing-box dying between the helper's answer and the check.
  testsupport::write_file(fake_bin() / "ps", "#!/bin/sh\nexit 1\n", 0, 0, 0755);
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    auto r = start_vpn(app, config_json());
    check.eq(r.ok() ? std::string("ok") : r.error(),
             std::string("sing-box exited immediately after start (check Logs for TUN or config errors)"), "error");
    check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9") << "a service the override never reached is left alone";
}

// A good start of a core told to exit on its own (KIVO_STUB_EXIT_AFTER_MS), then its end.
void start_and_see_the_core_exit(testing::FakeShell& app, Checks& check) {
  { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
  auto pid = recorded_pid();
  check(pid && wait_until([&] { return !testsupport::process_alive(static_cast<pid_t>(*pid)); }, 5s), "core exits");
}

// sing-box alive at the helper's answer and dead by the time the start would follow its log:
// the start must answer with what it wrote, and nothing may wait on the session lock forever.
TEST_F(Session, ACoreThatDiesAsTheStartEndsFailsTheStartWithItsWords) {
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_AFTER_MS", "1500"}});
  set_user_dns({"9.9.9.9"});
  // The first liveness test (right after the helper's answer) sees the core; every later one
  // waits for its real end, so the start's next look at it always finds it gone.
  testsupport::write_file(fake_bin() / "ps",
                          "#!/bin/sh\n"
                          "seen=\"$KIVO_FAKE_STATE/ps-seen\"\n"
                          "if [ ! -e \"$seen\" ]; then : > \"$seen\"; exec /usr/bin/ps \"$@\"; fi\n"
                          "while /usr/bin/ps \"$@\" > /dev/null; do sleep 0.05; done\n"
                          "exit 1\n",
                          0, 0, 0755);
  auto out = as_user(
      &helper,
      [&](testing::FakeShell& app, Checks& check) {
        auto r = start_vpn(app, config_json());
        const std::string text = r.ok() ? std::string("ok") : r.error();
        check(text.rfind("sing-box exited immediately after start (check Logs for TUN or config errors): ", 0) == 0 &&
                  text.find("] stand-in: exiting as told after 1500 ms") != std::string::npos,
              "the start fails with what sing-box wrote: " + text);
        auto status = vpn_status(app);
        check(status.ok() && *status == "stopped", "status answers: stopped");
        check(!recorded_pid().has_value(), "record idle");
        check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
        check(stop_vpn(app).ok(), "the quit's stop completes");
        check.eq(app.events_named("vpn-stopped").size(), 1u, "vpn-stopped from the stop");
        check(app.notifications().empty() && app.events_named("vpn-dropped").empty(),
              "a failed start is the start's error, not a drop");
      },
      20s);
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9") << "DNS given back";
}

// The traffic poll or a status call may see the dead core before the tail: whoever sees it
// first ends the session, fully and once.
TEST_F(Session, ACoreThatDiesWhileConnectedIsEndedByTheFirstToSeeIt) {
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_AFTER_MS", "2500"}});
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    start_and_see_the_core_exit(app, check);
    auto status = vpn_status(app);
    check(status.ok() && *status == "stopped", "status: stopped");
    check.eq(app.events_named("vpn-stopped").size(), 1u, "vpn-stopped sent by the status call");
    check.eq(service_dns(), std::string("9.9.9.9"), "DNS given back at once");
    check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
    check(ring_has("app", "sing-box exited on its own; the session ended: ERROR[") &&
              ring_has("app", "stand-in: exiting as told after 2500 ms"),
          "the reason is logged");
    // A drop is news: a notification with the core's last words, and "vpn-dropped" after the
    // teardown's "vpn-stopped" for the interface to try again.
    auto notes = app.notifications();
    check(notes.size() == 1 && notes[0].title == "VPN connection lost" &&
              notes[0].body.starts_with("sing-box stopped unexpectedly: ") &&
              notes[0].body.find("stand-in: exiting as told after 2500 ms") != std::string::npos,
          "one notification with the reason: " + (notes.empty() ? std::string("none") : notes[0].body));
    auto events = app.events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    auto stopped_at = std::find(names.begin(), names.end(), "vpn-stopped");
    check(stopped_at != names.end() && std::next(stopped_at) != names.end() && *std::next(stopped_at) == "vpn-dropped",
          "vpn-dropped right after vpn-stopped");
    auto dropped = app.events_named("vpn-dropped");
    check(dropped.size() == 1 && dropped[0].payload["reason"].is_string() &&
              notes.size() == 1 && notes[0].body.ends_with(dropped[0].payload["reason"].get<std::string>()),
          "the event carries the notification's reason");
    // The tail's own end of the session (it pushes the core's last line as it ends) finds the session
    // already ended.
    check(wait_until([] { return ring_has("sing-box", "stand-in: exiting as told"); }, 10s), "the tail ended");
    check.eq(app.events_named("vpn-stopped").size(), 1u, "still one vpn-stopped after the tail's end");
    check.eq(app.notifications().size(), 1u, "still one notification after the tail's end");
  });
  expect_clean(out);
  EXPECT_EQ(join(dns_calls()), "Wi-Fi 172.19.0.2,Wi-Fi 9.9.9.9");
}

TEST_F(Session, ACoreThatDiesWhileConnectedIsNoticedByTheTail) {
  // Its last words without a line feed.
  HelperProcess helper(
      testsupport::Env{{"KIVO_STUB_EXIT_AFTER_MS", "2500"}, {"KIVO_STUB_LAST_WORDS", "  FATAL last words  "}});
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    start_and_see_the_core_exit(app, check);
    check(app.wait_for_event("vpn-stopped", 1, 15s), "vpn-stopped within the tail's liveness period");
    check(app.wait_for_event("vpn-dropped", 1, 2s), "the tail's end of the session is a drop");
    check(app.notifications().size() == 1, "one notification");
    check(ring_has("sing-box", "FATAL last words"), "the unterminated last line is pushed");
    check(!recorded_pid().has_value(), "record cleared");
    check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
    check.eq(LOG_TAIL_PID.load(), 0u, "tail pid");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9");
}

TEST_F(Session, ANewInstanceAdoptsALiveCoreAndReappliesLostDns) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  std::string first_pid_text;
  auto first = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    // The instance ends here without a teardown, as a crash would.
  });
  expect_clean(first);
  // Meanwhile the system lost the override.
  set_user_dns({"9.9.9.9"});

  auto second = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    reconcile_helper_vpn(app);
    auto pid = recorded_pid();
    check(pid.has_value(), "adopted");
    {
      auto state = VPN.lock();
      check(state.ok() && (*state)->clash_secret == std::optional<std::string>("s3cret"), "secret re-read from disk");
    }
    check.eq(LOG_TAIL_PID.load(), pid.value_or(0), "tail started");
    check.eq(service_dns(), std::string(kTunnel), "override re-applied");
    auto status = vpn_status(app);
    check(status.ok() && *status == "running", "status running");
    check(stop_vpn(app).ok(), "stop");
  });
  expect_clean(second);
  EXPECT_EQ(service_dns(), "9.9.9.9") << "the servers from before the first connect come back";
}

TEST_F(Session, ANewInstanceClearsAnOverrideLeftByACrash) {
  set_user_dns({"9.9.9.9"});
  {
    HelperProcess helper;
    auto first = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
      { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    });
    expect_clean(first);
    // The helper (and its sing-box) go away with the machine, say.
  }
  HelperProcess helper;
  auto second = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    reconcile_helper_vpn(app);
    check(!recorded_pid().has_value(), "nothing adopted");
    check(!fs::exists(data_dir() / "dns-service.txt"), "pin removed");
    check(app.events_named("vpn-stopped").empty(), "reconciliation sends no event");
  });
  expect_clean(second);
  EXPECT_EQ(service_dns(), "9.9.9.9");
}

TEST_F(Session, ACrashThenANewStartStillRestoresTheUsersServers) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  auto first = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
  });
  expect_clean(first);
  auto second = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start again: " + r.error()); }
    check(stop_vpn(app).ok(), "stop");
  });
  expect_clean(second);
  EXPECT_EQ(service_dns(), "9.9.9.9");
}

TEST_F(Session, TeardownWithoutPinOrServiceStillAnnounces) {
  HelperProcess helper;
  fs::remove(dns_state() / "service-order");
  fs::remove(dns_state() / "route-default");
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    teardown_helper_vpn(app);
    check(ring_has("app", "DNS clear skipped: no pinned service and could not resolve primary"), "warn text");
    check.eq(app.events_named("vpn-stopped").size(), 1u, "vpn-stopped");
  });
  expect_clean(out);
}

TEST_F(Session, APoisonedLockMakesTheTeardownDoNothing) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    auto pid = recorded_pid();
    try {
      auto held = VPN.lock();
      throw std::runtime_error("a task fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    teardown_helper_vpn(app);
    check(pid && testsupport::process_alive(static_cast<pid_t>(*pid)), "sing-box still runs");
    check(app.events_named("vpn-stopped").empty(), "no event");
    check.eq(service_dns(), std::string(kTunnel), "DNS untouched");
    auto stopped = stop_vpn(app);
    check.eq(stopped.ok() ? std::string("ok") : stopped.error(), std::string("poisoned lock: another task failed inside"),
             "commands report the poisoned lock");
    VPN.clear_poison();
    check(stop_vpn(app).ok(), "stop after recovery");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9");
}

TEST_F(Session, AStatusCallDuringAStartLeavesRecordAndDnsRight) {
  HelperProcess helper;
  set_user_dns({"9.9.9.9"});
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    fs::remove(data_dir() / "sing-box.log");
    auto start = std::async(std::launch::async, [&] { return start_vpn(app, config_json()); });
    // The core's first line: the start is inside the helper's wait.
    check(wait_until([&] { return slurp(data_dir() / "sing-box.log").find("network:") != std::string::npos; }, 10s),
          "the core started");
    auto status = vpn_status(app);
    auto started = start.get();
    check(started.ok(), "start");
    check(status.ok() && *status == "running", "the status call answers after the start: running");
    check.eq(service_dns(), std::string(kTunnel), "override in place");
    check.eq(slurp(data_dir() / "dns-service.txt"), std::string(kService), "pin kept");
    check(stop_vpn(app).ok(), "stop");
  });
  expect_clean(out);
  EXPECT_EQ(service_dns(), "9.9.9.9") << "the record of the user's servers was not overwritten with the tunnel's";
  EXPECT_EQ(join(dns_calls()), "Wi-Fi 172.19.0.2,Wi-Fi 9.9.9.9");
}

// The Linux path that ships: the helper points the system's resolv.conf at the tunnel once the
// stand-in's TUN link is up, and gives it back at the end; the app runs no DNS tool. The stand-in
// makes a real TUN, so these run in a network namespace of their own (tests/session/linux-dns.sh).
class LinuxSession : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(env_or("KIVO_SESSION_PRIVATE_NET", ""), "1")
        << "run through tests/session/linux-dns.sh: the stand-in's TUN needs a network namespace of its own";
    dns_backend_ = DnsBackend::Helper;
    testsupport::write_file(resolv_conf(), kOriginal);
  }
  static std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
  }
  fs::path resolv_conf() const { return fs::path(state_.path()) / "resolv.conf"; }
  testsupport::Env helper_env(testsupport::Env more = {}) const {
    more.push_back({"KIVO_STUB_MAKE_TUN", "tun0"});
    more.push_back({"KIVO_HELPER_RESOLV_CONF", resolv_conf().string()});
    return more;
  }
  static inline const std::string kOriginal = "nameserver 192.0.2.53\nsearch home.example\n";
};

bool tunnel_dns_in(const std::string& resolv_conf) {
  return resolv_conf.find(std::string("nameserver ") + kTunnel) != std::string::npos;
}

// Waits until the helper reports the system DNS set (it sets it once the link is up).
bool wait_dns_set(testing::FakeShell& app) {
  return wait_until(
      [&] {
        auto st = vpn_dns_status(app);
        return st.ok() && (*st)["state"] == "set";
      },
      10s);
}

TEST_F(LinuxSession, StartAndStopGiveTheSystemDnsToTheTunnelAndBack) {
  HelperProcess helper(helper_env());
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    check(wait_dns_set(app), "the helper reports DNS set");
    check(tunnel_dns_in(slurp(resolv_conf())), "resolv.conf names the tunnel: " + slurp(resolv_conf()));
    // A second start replaces the session; DNS follows the new link.
    { auto r = start_vpn(app, config_json()); check(r.ok(), "second start: " + r.error()); }
    check(wait_dns_set(app), "DNS set for the second session");
    check(stop_vpn(app).ok(), "stop");
    check(wait_until([&] { return slurp(resolv_conf()) == kOriginal; }, 10s),
          "resolv.conf given back: " + slurp(resolv_conf()));
    auto st = vpn_dns_status(app);
    check(st.ok() && (*st)["state"] == "unset", "DNS unset after the stop");
  });
  expect_clean(out);
  EXPECT_EQ(join(dns_calls()), "") << "the app ran a DNS tool on Linux";
}

TEST_F(LinuxSession, ADropGivesTheSystemDnsBack) {
  HelperProcess helper(helper_env({{"KIVO_STUB_EXIT_AFTER_MS", "2500"}}));
  auto out = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    check(wait_dns_set(app), "the helper reports DNS set");
    check(app.wait_for_event("vpn-dropped", 1, 10s), "the drop is announced");
    check(wait_until([&] { return slurp(resolv_conf()) == kOriginal; }, 10s),
          "resolv.conf given back after the drop: " + slurp(resolv_conf()));
  });
  expect_clean(out);
}

TEST_F(LinuxSession, ANewInstanceAdoptsTheRunningSessionWithItsDns) {
  HelperProcess helper(helper_env());
  auto first = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    { auto r = start_vpn(app, config_json()); check(r.ok(), "start: " + r.error()); }
    check(wait_dns_set(app), "the helper reports DNS set");
    // The instance ends here without a teardown, as a crash would.
  });
  expect_clean(first);
  auto second = as_user(&helper, [&](testing::FakeShell& app, Checks& check) {
    auto status = vpn_status(app);
    check(status.ok() && *status == "running", "adopted: running");
    auto st = vpn_dns_status(app);
    check(st.ok() && (*st)["state"] == "set", "DNS still set");
    check(tunnel_dns_in(slurp(resolv_conf())), "resolv.conf still names the tunnel");
    check(stop_vpn(app).ok(), "stop");
    check(wait_until([&] { return slurp(resolv_conf()) == kOriginal; }, 10s), "resolv.conf given back");
  });
  expect_clean(second);
}

}  // namespace
}  // namespace kivo
