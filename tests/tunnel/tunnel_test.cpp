// The real tunnel end to end: the real kivo-vpn-helper (root) runs the real sing-box for the
// backend, which runs as the ordinary test user, with configurations the interface's builder made
// from the VPN-service stand-in's answer. Everything happens inside the namespace "internet" of
// scripts/netns-internet.sh: run it through tests/tunnel/run.sh, never on its own. The helper keeps
// the system DNS in a resolv.conf of the test's own, or (one test) on the tunnel's link of a real
// systemd-resolved there; the web, echo and DNS servers log who asked, which is how the tests see the tunnel.
//
// Each test prints its figures as "figure: name = value" lines.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "dns/dns_check.h"
#include "dns/system_dns.h"
#include "dns_probe.h"
#include "fake_shell.h"
#include "helper_fixture.h"
#include "http_probe.h"
#include "net/exit_ip.h"
#include "net/traffic.h"
#include "private_resolved.h"
#include "rulesets/rule_sets.h"
#include "helper_client/unix_helper.h"
#include "kivo/protocol.h"
#include "session/controller.h"
#include "session/vpn_state.h"
#include "singbox_paths.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildOutcome;
using testsupport::HelperProcess;
using testsupport::TestUser;
using testsupport::TrustedDir;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The namespace "internet" as scripts/netns-internet.sh describes it in its env file.
struct Net {
  std::string dir = env("KIVO_NET_DIR");
  std::string link = env("KIVO_NET_USER_LINK");
  std::string user_addr = env("KIVO_NET_USER_ADDR");
  std::string ss_addr = env("KIVO_NET_SS_ADDR");
  std::string libev_addr = env("KIVO_NET_LIBEV_ADDR");
  std::string dns_addr = env("KIVO_NET_DNS_ADDR");
  std::string web_addr = env("KIVO_NET_WEB_ADDR");
  std::string home_web_addr = env("KIVO_NET_HOME_WEB_ADDR");
  std::string local_web_addr = env("KIVO_NET_LOCAL_WEB_ADDR");
  std::string user6_addr = env("KIVO_NET_USER6_ADDR");
  std::string web6_addr = env("KIVO_NET_WEB6_ADDR");
};
const Net& world() {
  static const Net n;
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tail_lines(const std::string& text, std::size_t n) {
  std::size_t pos = text.size();
  for (std::size_t i = 0; i <= n && pos != std::string::npos && pos > 0; ++i) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos || pos == 0 ? text : text.substr(pos + 1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// --- probes the backend's user would make ----------------------------------------------------

using tunnel::http_get;
using tunnel::HttpResult;

// One JSON line per request or query that a host of the "internet" answered.
std::vector<Json> host_log(const std::string& file) {
  std::vector<Json> out;
  std::istringstream in(slurp(fs::path(world().dir) / file));
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Who asked the web servers for `path` (each probe's path is unique).
std::vector<std::string> web_peers(const std::string& path) {
  std::vector<std::string> peers;
  for (const auto& e : host_log("hosts.jsonl"))
    if (e.value("kind", "") == "http" && e.value("path", "") == path) peers.push_back(e.value("peer", ""));
  return peers;
}

// "proto from peer" of each A query for `name` at the inet DNS server (or the ss namespace's own).
std::vector<std::string> dns_askers(const std::string& name, const std::string& file = "hosts.jsonl") {
  std::vector<std::string> out;
  for (const auto& e : host_log(file))
    if (e.value("kind", "") == "dns" && e.value("name", "") == name && e.value("type", "") == "A")
      out.push_back(e.value("proto", "") + " from " + e.value("peer", ""));
  return out;
}

// "proto from peer to resolver" of each A query for `name` at the inet DNS server, which answers
// on 192.0.2.53 and every direct resolver, or at the ss namespace's own.
std::vector<std::string> dns_queries(const std::string& name, const std::string& file = "hosts.jsonl") {
  std::vector<std::string> out;
  for (const auto& e : host_log(file))
    if (e.value("kind", "") == "dns" && e.value("name", "") == name && e.value("type", "") == "A")
      out.push_back(e.value("proto", "") + " from " + e.value("peer", "") + " to " + e.value("local", ""));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s.empty() ? "(none)" : s;
}

// One question through the system resolver, as any program of the user would ask; the answer
// does not matter, who the network's resolver saw asking does.
void ask_system_resolver(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* ai = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &ai) == 0) freeaddrinfo(ai);
}

// The leak check's verdict on who asked the network's resolver for a fresh name while connected:
// "" when only the tunnel's server did (the question went through the tunnel), else the reason.
std::string dns_leak_verdict(const std::vector<std::string>& askers, const std::string& user_addr,
                             const std::string& tunnel_addr) {
  bool through_tunnel = false;
  for (const auto& a : askers) {
    if (a.ends_with(" from " + user_addr)) return "the network's resolver was asked from the user's own address";
    if (a.ends_with(" from " + tunnel_addr)) through_tunnel = true;
  }
  if (!through_tunnel) return "the question never reached a resolver through the tunnel";
  return "";
}

TEST(DnsLeakVerdict, OnlyTheTunnelsServerMayAsk) {
  struct Case {
    std::vector<std::string> askers;
    std::string verdict;
  } cases[] = {
      {{"tcp from 203.0.113.1"}, ""},
      {{"udp from 198.51.100.2"}, "the network's resolver was asked from the user's own address"},
      {{"tcp from 203.0.113.1", "udp from 198.51.100.2"}, "the network's resolver was asked from the user's own address"},
      {{}, "the question never reached a resolver through the tunnel"},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_leak_verdict(c.askers, "198.51.100.2", "203.0.113.1"), c.verdict);
}

std::string command_out(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  return r.ok() ? r->out : "<" + r.error() + ">";
}

// Kilobytes of VmRSS (or another field) of a process, 0 when unreadable.
long proc_kb(const std::string& pid, const std::string& field = "VmRSS") {
  std::istringstream in(slurp("/proc/" + pid + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// --- what a child reports back ---------------------------------------------------------------

struct Report {
  std::string failures;
  Json figures = Json::object();

  void check(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  void eq(const std::string& got, const std::string& want, const std::string& what) {
    if (got != want) failures += what + ": got [" + got + "] want [" + want + "]\n";
  }
  void figure(const std::string& name, double value) { figures[name] = value; }
  std::string text() const { return Json{{"failures", failures}, {"figures", figures}}.dump(); }
};

// The user's view of the session: the backend (a fake shell: no window) plus the probes.
struct Session {
  testing::FakeShell& app;
  Report& report;
  fs::path data_dir;
  fs::path dns_state;
  int counter = 0;

  // A name below `zone` that nobody asked for before.
  std::string fresh(const std::string& zone) {
    return "n" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "." + zone;
  }
  std::string fresh_path() { return "/hello?probe=" + std::to_string(getpid()) + "-" + std::to_string(++counter); }

  // Fetches /hello from `host` and checks which address the web server saw.
  void expect_arrives_from(const std::string& host, const std::string& want_peer, const std::string& what) {
    const std::string path = fresh_path();
    auto r = http_get(host, path);
    if (!r.error.empty()) {
      report.check(false, what + ": request to " + host + " failed: " + r.error);
      return;
    }
    report.eq(joined(web_peers(path)), want_peer, what + ": peer of the request to " + host);
  }

  // The servers of the resolv.conf the helper manages here (the namespace runs no systemd-resolved;
  // tests/suites/helper-dns.sh runs a real one).
  std::string tunnel_dns() const {
    std::istringstream in(slurp(dns_state));
    std::string servers;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("nameserver ")) servers += (servers.empty() ? "" : " ") + line.substr(11);
    return servers;
  }
  std::string singbox_pid() const {
    auto state = VPN.lock();
    return state.ok() && (*state)->helper_pid ? std::to_string(*(*state)->helper_pid) : "";
  }

  // Connects with a configuration and measures until the first byte through the tunnel: a
  // request for a fresh name below `zone` that leaves from `exit`.
  bool connect(const std::string& config, const std::string& figure_prefix, const std::string& exit,
               const std::string& zone = "web.kivo.test",
               std::optional<protocol::KillSwitch> kill_switch = std::nullopt) {
    auto t0 = Clock::now();
    auto started = start_vpn(app, config, kill_switch);
    double start_ms = ms_since(t0);
    if (!started.ok()) {
      report.check(false, "start_vpn: " + started.error());
      return false;
    }
    HttpResult first;
    std::string path;
    auto host = fresh(zone);
    while (ms_since(t0) < 15000) {
      first = http_get(host, path = fresh_path(), 2s);
      if (first.error.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!first.error.empty()) {
      report.check(false, "no answer through the tunnel within 15 s: " + first.error);
      return false;
    }
    report.eq(joined(web_peers(path)), exit, "the first request after the connect left from");
    report.figure(figure_prefix + "start_vpn_ms", start_ms);
    report.figure(figure_prefix + "connect_to_first_byte_ms",
                  std::chrono::duration<double, std::milli>(first.first_byte - t0).count());
    return true;
  }

  // What the machine's network looks like: addresses, every route, the policy rules.
  static std::string tun_addresses() {
    std::string out;
    std::istringstream in(command_out({"ip", "-o", "-4", "addr", "show"}));
    for (std::string line; std::getline(in, line);)
      if (line.find("172.19.0.1/30") != std::string::npos) out += line + "\n";
    return out;
  }
  // The name of the link holding the tunnel's address ("" when none does).
  static std::string tun_link() {
    std::istringstream words(tun_addresses());
    std::string index, name;
    return words >> index >> name ? name : "";
  }
  static std::string tunnel_routes() {
    std::string out;
    std::istringstream in(command_out({"ip", "route", "show", "table", "all"}));
    for (std::string line; std::getline(in, line);)
      if (line.find("172.19.") != std::string::npos || line.find("tun") != std::string::npos) out += line + "\n";
    return out;
  }

  // Stopped: sing-box, its TUN device and routes gone, DNS given back, traffic direct again.
  void expect_clean_after_stop(const std::string& pid, const std::string& rules_before) {
    report.check(!pid.empty() && !testsupport::process_alive(std::stoi(pid)), "sing-box " + pid + " is gone");
    report.eq(tun_addresses(), "", "the TUN device is gone");
    report.eq(tunnel_routes(), "", "no route of the tunnel is left");
    report.eq(command_out({"ip", "rule", "show"}), rules_before, "the routing rules are as before the connect");
    report.eq(tunnel_dns(), world().dns_addr, "the system's DNS server is given back");
    report.check(!fs::exists(data_dir / "dns-service.txt"), "the DNS pin is removed");
    report.check(!singbox_pid().size(), "the session record is idle");
    expect_arrives_from(fresh("web.kivo.test"), world().user_addr, "after the stop");
  }

  // After a sing-box that was killed: the next session starts over the routing rules it left, and
  // takes them down with its own.
  void connect_over_leftovers_and_stop(const std::string& config, const std::string& figure_prefix,
                                       const std::string& rules_before) {
    if (!connect(config, figure_prefix, world().ss_addr)) return;
    const std::string pid = singbox_pid();
    report.check(stop_vpn(app).ok(), "stop_vpn");
    expect_clean_after_stop(pid, rules_before);
  }
};

// The helper's refusal when a session (or its block) is another user's.
constexpr const char* kOtherUsersSession = "another user's VPN session is running";

// The kill switch as the Network card shows it.
std::string kill_switch_state(Shell& app) {
  auto r = vpn_kill_switch_status(app);
  return r.ok() ? r->value("state", "?") + (r->at("reason").is_string() ? ": " + r->at("reason").get<std::string>() : "")
                : r.error();
}

// The routing rules' preferences as `ip [-6] rule show` lists them.
std::vector<std::string> rule_prefs(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);)
    if (auto colon = line.find(':'); colon != std::string::npos) out.push_back(line.substr(0, colon));
  return out;
}

// A killed sing-box leaves its routing rules (its TUN goes, they stay), IPv6's `from all
// unreachable` among them, which block by themselves: taken out before a probe, so that what
// blocks is the kill switch's table. Root only.
void remove_rules_a_killed_singbox_left(const std::string& before4, const std::string& before6) {
  for (const char* family : {"-4", "-6"}) {
    const auto before = rule_prefs(std::string(family) == "-4" ? before4 : before6);
    for (const auto& pref : rule_prefs(command_out({"ip", family, "rule", "show"})))
      if (std::find(before.begin(), before.end(), pref) == before.end())
        while (run_process({"ip", family, "rule", "del", "pref", pref}).ok() &&
               command_out({"ip", family, "rule", "show", "pref", pref}) != "") {
        }
  }
}

// The helper's table as nft lists it in this namespace ("" when there is none). Root only.
std::string guard_table() {
  auto r = run_process({"nft", "list", "table", "inet", "kivo_guard"});
  return r.ok() && r->success() ? r->out : "";
}

// --- the fixture -----------------------------------------------------------------------------

std::string source_root() { return KIVO_SOURCE_ROOT; }
std::string real_singbox() {
  auto e = env("KIVO_SING_BOX");
  return e.empty() ? source_root() + "/app/binaries/sing-box-x86_64-unknown-linux-gnu" : e;
}

class Tunnel : public ::testing::Test {
 protected:
  // Once: the user's data directory with the rule sets the backend copies there, and the
  // configurations the interface builds with their paths.
  static void SetUpTestSuite() {
    if (geteuid() != 0 || world().dir.empty()) return;
    user_ = &testsupport::test_user();
    trusted_ = std::make_unique<TrustedDir>();
    trusted_->install("sing-box", "binaries", real_singbox());

    // The shipped presets of this test: its locales, and rule sets compiled from small sources.
    const fs::path presets = fs::path(source_root()) / "tests/tunnel/route-preset";
    const fs::path shipped = fs::path(trusted_->path()) / "route-preset";
    fs::create_directories(shipped / "rule-sets");
    fs::copy_file(presets / "locales.json", shipped / "locales.json");
    for (const auto& src : fs::directory_iterator(presets / "rule-set-sources")) {
      auto out = shipped / "rule-sets" / (src.path().stem().string() + ".srs");
      auto r = run_process({real_singbox(), "rule-set", "compile", "--output", out.string(), src.path().string()});
      if (!r.ok() || !r->success()) setup_error_ += "compile " + src.path().string() + ": " + (r.ok() ? r->err : r.error());
    }
    for (auto p = shipped; p != trusted_->path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    testsupport::run_command({"chmod", "-R", "a+rX", shipped.string()});

    // The interface's half, staged where the user reaches it wherever the checkout lies: the
    // presets, and the script bundled with what it imports into one file plain node runs.
    const fs::path stage = fs::path(trusted_->path()) / "stage";
    fs::create_directories(stage);
    fs::copy(presets, stage / "route-preset", fs::copy_options::recursive);
    const std::string bundle = (stage / "make-configs.mjs").string();
    auto bundled = run_process({source_root() + "/ui/node_modules/.bin/esbuild", source_root() + "/tests/tunnel/make-configs.mts",
                                "--bundle", "--platform=node", "--format=esm", "--log-level=warning", "--outfile=" + bundle});
    if (!bundled.ok() || !bundled->success()) {
      setup_error_ += "bundling make-configs.mts: " + (bundled.ok() ? bundled->err : bundled.error());
      return;
    }
    testsupport::run_command({"chmod", "-R", "a+rX", stage.string()});

    auto out = testsupport::run_as(
        *user_,
        [&] {
          testing::FakeShell app(user_->data_dir(), fs::path(trusted_->path()));
          auto map = rulesets::materialize_rule_sets(app);
          if (!map.ok()) return "materialize_rule_sets: " + map.error();
          fs::path map_file = fs::path(user_->home) / "rule-set-paths.json";
          std::ofstream(map_file) << map->dump();
          // The interface's half of the connect, as this user.
          RunOptions opts;
          opts.timeout = 60s;
          auto made = run_process({"node", bundle, (stage / "route-preset").string(), map_file.string()}, opts);
          if (!made.ok()) return "make-configs: " + made.error();
          if (!made->success()) return "make-configs failed: " + made->err;
          return made->out;
        },
        {{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, 90s);
    auto made = Json::parse(out.output, nullptr, false);
    if (out.exit_code != 0 || made.is_discarded() || !made.contains("configs")) {
      setup_error_ += "building the configurations as the user: " + out.output;
      return;
    }
    configs_ = made["configs"];
    vpn_config_ = made["vpnConfig"];
  }

  static void TearDownTestSuite() {
    trusted_.reset();
    std::cout << "\n";
    if (figures_.empty()) return;
    std::cout << "real-tunnel figures:\n";
    for (const auto& [name, value] : figures_.items()) std::cout << "figure: " << name << " = " << value.dump() << "\n";
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helper as root";
    ASSERT_FALSE(world().dir.empty()) << "run through tests/tunnel/run.sh: it builds the namespaces";
    ASSERT_EQ(setup_error_, "");
    state_ = std::make_unique<TrustedDir>();
    testsupport::write_file(dns_state(), "nameserver " + world().dns_addr + "\n");
    rules_before_ = command_out({"ip", "rule", "show"});
    rules6_before_ = command_out({"ip", "-6", "rule", "show"});
    helper_ = std::make_unique<HelperProcess>(testsupport::Env{{"KIVO_HELPER_RESOLV_CONF", dns_state().string()},
                                                               {"KIVO_HELPER_STATE_DIR", state_->path() + "/saved"}});
  }

  void TearDown() override {
    if (HasFailure() && user_) {
      std::cout << "---- sing-box.log (the core, as the helper ran it)\n"
                << tail_lines(slurp(fs::path(user_->data_dir()) / "sing-box.log"), 80) << "\n";
      if (helper_) std::cout << "---- kivo-vpn-helper standard error\n" << helper_->stderr_text() << "\n";
      std::cout << "---- Shadowsocks servers\n"
                << tail_lines(slurp(fs::path(world().dir) / "sing-box-server.log"), 20) << "\n"
                << tail_lines(slurp(fs::path(world().dir) / "ss-server.log"), 20) << "\n";
      std::cout << "---- web, echo and DNS servers\n" << tail_lines(slurp(fs::path(world().dir) / "hosts.jsonl"), 30) << "\n";
    }
    helper_.reset();  // also ends a sing-box a failed test left
  }

  fs::path dns_state() const { return fs::path(state_->path()) / "resolv.conf"; }

  // Runs `fn` as the test user with a fresh backend against the real helper: its report, among
  // whose failures a process that ended badly or without a report says so.
  Json user_session(const std::function<void(Session&)>& fn) {
    const fs::path data = user_->data_dir(), resources = trusted_->path(), dns = dns_state();
    auto out = testsupport::run_as(
        *user_,
        [&] {
          testing::FakeShell app(data, resources);
          Report report;
          Session s{app, report, data, dns};
          fn(s);
          return report.text();
        },
        helper_->client_env(), 180s);
    auto j = Json::parse(out.output, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      return Json{{"failures", "the user's process ended with " + std::to_string(out.exit_code) + " and no report: " + out.output},
                  {"figures", Json::object()}};
    if (out.exit_code != 0) j["failures"] = j.value("failures", "") + "the user's process ended with " + std::to_string(out.exit_code) + "\n";
    return j;
  }

  void as_user(const std::function<void(Session&)>& fn) {
    Json j = user_session(fn);
    EXPECT_EQ(j.value("failures", ""), "");
    for (const auto& [name, value] : j["figures"].items()) {
      figures_[name] = value;
      std::cout << "  " << name << " = " << value.dump() << std::endl;
    }
  }

  std::string config(const std::string& name) const { return configs_.value(name, ""); }

  static inline const TestUser* user_ = nullptr;
  static inline std::unique_ptr<TrustedDir> trusted_;
  static inline std::string setup_error_;
  static inline Json configs_ = Json::object();
  static inline Json vpn_config_ = Json::object();
  static inline Json figures_ = Json::object();
  std::unique_ptr<TrustedDir> state_;
  std::unique_ptr<HelperProcess> helper_;
  std::string rules_before_;
  std::string rules6_before_;
};

// One download of `bytes` from the web server, in bytes per second (0 on failure).
double download_rate(Report& report, const std::string& host, std::uint64_t bytes, const std::string& what) {
  auto r = http_get(host, "/bytes/" + std::to_string(bytes), 60s);
  report.check(r.error.empty() && r.body_bytes == bytes,
               what + ": download of " + std::to_string(bytes) + " bytes: " + (r.error.empty() ? "got " + std::to_string(r.body_bytes) : r.error));
  return r.error.empty() && r.seconds > 0 ? static_cast<double>(r.body_bytes) / r.seconds : 0;
}

std::uint64_t download_bytes() {
  auto mb = env("KIVO_TUNNEL_DOWNLOAD_MB");
  return static_cast<std::uint64_t>(mb.empty() ? 256 : std::atoi(mb.c_str())) << 20;
}

// The same download through sing-box's own local proxy inbound (no TUN), sing-box run directly
// as root on the outbound of `config`: what the TUN path is measured against. 0, and `problem`
// says why, on a failure.
double own_proxy_rate(const Json& config, std::uint64_t bytes, std::string& problem) {
  constexpr int kPort = 17890;  // the namespace is the test's own: nothing else listens here
  TrustedDir work;
  tunnel::DirectSingBox proxy(real_singbox(), tunnel::proxy_path_config(config, kPort), work.path());
  if (!tunnel::wait_for_listener(kPort, 10000)) {
    problem = "sing-box's proxy inbound never listened:\n" + proxy.log_tail();
    return 0;
  }
  auto r = tunnel::http_get_via_socks(kPort, world().web_addr, "/bytes/" + std::to_string(bytes), 60s);
  if (!r.error.empty() || r.body_bytes != bytes) {
    problem = "download through sing-box's proxy inbound: " + (r.error.empty() ? "got " + std::to_string(r.body_bytes) : r.error) +
              "\n" + proxy.log_tail();
    return 0;
  }
  return static_cast<double>(r.body_bytes) / r.seconds;
}

TEST_F(Tunnel, TheServiceHandsOutTheNamespacesSingBoxServer) {
  EXPECT_EQ(vpn_config_["shadowsocks"].value("server", ""), world().ss_addr);
  EXPECT_EQ(vpn_config_["shadowsocks"].value("method", ""), "2022-blake3-aes-128-gcm");
  for (const char* name : {"global", "global-libev", "smart", "selective"}) EXPECT_NE(config(name), "") << name;
}

TEST_F(Tunnel, GlobalModeCarriesEverythingThroughTheSingBoxServer) {
  // sing-box's own path to the same server first, the figure the tunnel's is a share of.
  std::string problem;
  const double own = own_proxy_rate(Json::parse(config("global")), download_bytes(), problem);
  EXPECT_EQ(problem, "");
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    // Before the connect: the plain link, the figure to compare the tunnel with.
    s.expect_arrives_from(s.fresh("web.kivo.test"), n.user_addr, "before the connect");
    const auto bytes = download_bytes();
    double plain = download_rate(report, "192.0.2.80", bytes, "plain link");
    // The leak check fails, and says why, while DNS bypasses the tunnel (here: no tunnel yet).
    {
      const auto probe = s.fresh("web.kivo.test");
      ask_system_resolver(probe);
      report.eq(dns_leak_verdict(dns_askers(probe), n.user_addr, n.ss_addr),
                "the network's resolver was asked from the user's own address", "the leak check without the tunnel");
    }

    if (!s.connect(config("global"), "global.", n.ss_addr)) return;
    const std::string pid = s.singbox_pid();
    report.check(!pid.empty(), "a session is recorded");
    auto status = vpn_status(s.app);
    report.check(status.ok() && *status == "running", "vpn_status says running");
    report.check(!Session::tun_addresses().empty(), "the TUN device holds 172.19.0.1/30");
    report.eq(s.tunnel_dns(), "172.19.0.2", "the system's DNS points at the tunnel");
    auto dns = vpn_dns_status(s.app);
    report.eq(dns.ok() ? dns->dump() : dns.error(), R"({"state":"set","reason":null})", "the Network card's DNS state");

    // The leak check: a fresh name asked through the system resolver from the user's side.
    const auto probe = s.fresh("web.kivo.test");
    ask_system_resolver(probe);
    std::string leak = dns_leak_verdict(dns_askers(probe), n.user_addr, n.ss_addr);
    report.eq(leak, "", "DNS leak check for " + probe + " (asked by " + joined(dns_askers(probe)) + ")");
    auto check = vpn_dns_check(s.app);
    report.eq(check.ok() ? check->dump() : check.error(), R"({"through_tunnel":true,"reason":null})", "the backend's DNS check");

    // By name: resolved through the tunnel, and the request leaves from the server.
    auto name = s.fresh("web.kivo.test");
    s.expect_arrives_from(name, n.ss_addr, "through the tunnel");
    report.eq(joined(dns_askers(name)), "tcp from " + n.ss_addr, "who resolved " + name);

    net::ExitIpSettings echo;
    echo.echo_url = "http://echo.kivo.test/";
    auto exit_ip = net::fetch_exit_ip(s.app, echo);
    report.eq(exit_ip.ok() && *exit_ip ? **exit_ip : "<none>", n.ss_addr, "fetch_exit_ip");

    // Rates from the real Clash API while a paced download (about 3 MB/s) runs.
    std::atomic<bool> done{false};
    std::thread paced([&] {
      auto r = http_get(s.fresh("web.kivo.test"), "/pace/4", 10s);
      report.check(r.error.empty() && r.body_bytes > 0, "paced download: " + r.error);
      done = true;
    });
    net::TrafficStats best;
    std::this_thread::sleep_for(500ms);
    while (!done && best.down == 0) {
      auto stats = net::vpn_traffic_stats(s.app);
      if (stats.ok() && stats->down > best.down) best = *stats;
    }
    paced.join();
    report.check(best.down > 0, "vpn_traffic_stats read a download rate during the download");
    report.figure("global.traffic_stats_down_bytes_per_s", static_cast<double>(best.down));

    double tunnel = download_rate(report, s.fresh("web.kivo.test"), bytes, "through the tunnel");
    report.figure("download_plain_MBps", plain / 1e6);
    report.figure("download_tunnel_singbox_MBps", tunnel / 1e6);
    if (plain > 0) report.figure("download_tunnel_to_plain_ratio", tunnel / plain);

    report.figure("rss_singbox_MB", static_cast<double>(proc_kb(pid)) / 1024);
    report.figure("rss_backend_process_MB", static_cast<double>(proc_kb("self")) / 1024);

    auto stopped = stop_vpn(s.app);
    report.check(stopped.ok(), "stop_vpn");
    report.eq(std::to_string(s.app.events_named("vpn-stopped").size()), "1", "vpn-stopped events");
    s.expect_clean_after_stop(pid, rules_before_);
  });
  if (own <= 0) return;
  figures_["download_singbox_proxy_MBps"] = own / 1e6;
  std::cout << "  download_singbox_proxy_MBps = " << own / 1e6 << "\n";
  const double tunnel = figures_.value("download_tunnel_singbox_MBps", 0.0);
  if (tunnel > 0) {
    figures_["download_tunnel_to_singbox_proxy_ratio"] = tunnel / (own / 1e6);
    std::cout << "  download_tunnel_to_singbox_proxy_ratio = " << tunnel / (own / 1e6) << "\n";
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A benchmark, not a test (scripts/bench-tunnel.sh runs it): what each TUN and route choice of
// Kivo's costs against the configuration as built, and that against sing-box's own proxy path.
// sing-box runs directly as root in this namespace, so the variants need nothing of the helper;
// the rounds take turns, so a busy machine weighs on every variant alike.
TEST_F(Tunnel, DISABLED_ConfigurationChoicesThroughput) {
  const Json built = Json::parse(config("global"));
  const auto bytes = download_bytes();
  const int rounds = env("KIVO_TUNNEL_ROUNDS").empty() ? 3 : std::max(1, std::atoi(env("KIVO_TUNNEL_ROUNDS").c_str()));
  const auto variants = tunnel::tun_variants();
  std::map<std::string, std::vector<double>> rates;
  for (int round = 0; round < rounds; ++round) {
    std::string problem;
    rates["singbox_proxy"].push_back(own_proxy_rate(built, bytes, problem));
    EXPECT_EQ(problem, "");
    for (const auto& v : variants) {
      Json changed = built;
      v.apply(changed);
      TrustedDir work;
      std::optional<tunnel::DirectSingBox> tun(std::in_place, real_singbox(), changed, work.path());
      // Up once the TUN holds its address and a request gets through; the download itself must
      // then have left from the server.
      bool up = false;
      for (auto t0 = Clock::now(); !up && ms_since(t0) < 15000 && tun->alive(); std::this_thread::sleep_for(50ms))
        up = !Session::tun_addresses().empty() && http_get(world().web_addr, "/hello", 2s).error.empty();
      if (!up) {
        ADD_FAILURE() << v.what << ": no tunnel within 15 s\n" << tun->log_tail();
        continue;
      }
      const std::string path = "/bytes/" + std::to_string(bytes) + "?variant=" + v.name + "-" + std::to_string(round);
      auto r = http_get(world().web_addr, path, 60s);
      EXPECT_TRUE(r.error.empty() && r.body_bytes == bytes) << v.what << ": " << r.error << " (" << r.body_bytes << " bytes)";
      // The web server writes its log as it goes: a moment may pass before the line is there.
      std::string peers;
      for (auto t0 = Clock::now(); (peers = joined(web_peers(path))) == "(none)" && ms_since(t0) < 3000;) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(peers, world().ss_addr) << v.what << ": who fetched the download";
      if (r.error.empty() && r.seconds > 0) rates[v.name].push_back(static_cast<double>(r.body_bytes) / r.seconds / 1e6);
      tun.reset();
      for (auto t0 = Clock::now(); !Session::tun_addresses().empty() && ms_since(t0) < 5000;) std::this_thread::sleep_for(50ms);
    }
  }
  for (auto& own : rates["singbox_proxy"]) own /= 1e6;
  const double own = median(rates["singbox_proxy"]);
  const double as_built = median(rates["as_built"]);
  std::cout << "\nThe same " << (bytes >> 20) << " MB download, median of " << rounds << " rounds (MB/s; each run's figures):\n";
  auto row = [&](const std::string& name, const std::string& what) {
    const double m = median(rates[name]);
    std::string runs;
    for (double r : rates[name]) runs += (runs.empty() ? "" : ", ") + std::to_string(static_cast<int>(r + 0.5));
    std::printf("  %-60s %7.1f  (%s)", what.c_str(), m, runs.c_str());
    if (name != "singbox_proxy" && as_built > 0) std::printf("  x%.2f of as built", m / as_built);
    if (name != "singbox_proxy" && own > 0) std::printf(", x%.2f of the proxy path", m / own);
    std::printf("\n");
    figures_["variant." + name + "_MBps"] = m;
  };
  row("singbox_proxy", "sing-box's own proxy inbound (mixed, loopback; no TUN)");
  for (const auto& v : variants) row(v.name, v.what);
  std::fflush(stdout);
}

TEST_F(Tunnel, GlobalModeThroughShadowsocksLibev) {
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    if (!s.connect(config("global-libev"), "global_libev.", n.libev_addr)) return;
    const std::string pid = s.singbox_pid();
    auto name = s.fresh("web.kivo.test");
    s.expect_arrives_from(name, n.libev_addr, "through ss-server");
    report.eq(joined(dns_askers(name)), "tcp from " + n.libev_addr, "who resolved " + name);
    net::ExitIpSettings echo;
    echo.echo_url = "http://echo.kivo.test/";
    auto exit_ip = net::fetch_exit_ip(s.app, echo);
    report.eq(exit_ip.ok() && *exit_ip ? **exit_ip : "<none>", n.libev_addr, "fetch_exit_ip");
    double tunnel = download_rate(report, s.fresh("web.kivo.test"), download_bytes(), "through ss-server");
    report.figure("download_tunnel_libev_MBps", tunnel / 1e6);
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    s.expect_clean_after_stop(pid, rules_before_);
  });
}

// Which way a name leaves in a routing mode: its look-up and its connection both.
enum class Way { kTunnel, kDirect };

// Every mode sends each name its own way: one outside every list, one on the proxied list and one
// on the direct list (the home locale's sites) are each resolved and fetched, and the web server
// and the resolvers' logs show the way: through the tunnel, the web server sees the Shadowsocks
// server and the tunnel's resolver is asked by it over TCP (for the home locale, a China profile,
// the resolver on the server's own loopback); directly, the web server sees the user's address
// and the locale's direct resolver (its test preset names the address the real one does) is asked
// over UDP, from the user's address; the other resolver never hears of the name, unless the mode
// needs the direct answer first (Smart's address list, below). Each mode then checks what only it has.
TEST_F(Tunnel, EachRoutingModeSendsEveryNameItsOwnWay) {
  struct Name {
    const char* zone;
    const char* what;
    Way way;
    bool asked_directly_first = false;  // the direct resolver is asked too, its answer dropped
  };
  struct Mode {
    const char* config;
    const char* first_zone;      // the connect's first request, which must leave through the tunnel
    const char* direct_resolver;  // dns_direct of the mode's locale
    bool server_resolver;         // the tunnel's resolver is the server's loopback one (China profile)
    bool carries_local_site;      // the Shadowsocks server carries a connection to local.kivo.test's address
    std::vector<Name> names;
    std::function<void(Session&)> more;
  };
  const auto& n = world();
  const std::string server_log = (fs::path(n.dir) / "sing-box-server.log").string();
  const Mode modes[] = {
      {"global", "web.kivo.test", "1.1.1.1", false, true,
       {{"web.kivo.test", "a site on no list", Way::kTunnel},
        {"ai.kivo.test", "a site on the proxied list", Way::kTunnel},
        {"local.kivo.test", "a site on the home direct list", Way::kTunnel}},
       {}},
      // The home rule sets in the DNS rules hold an address list (geoip-cn): sing-box asks the
      // direct resolver first for a name on no list and drops an answer outside that list, so
      // the name abroad is asked there too, and answered through the tunnel.
      {"smart", "web.kivo.test", "223.5.5.5", true, true,
       {{"web.kivo.test", "a site abroad", Way::kTunnel, true},
        {"always.local.kivo.test", "a site always tunnelled, below one on the direct list", Way::kTunnel},
        {"local.kivo.test", "a home site by name", Way::kDirect}},
       [&](Session& s) {
         // The rule sets sing-box loads are the copies in the user's data directory.
         auto written = Json::parse(slurp(s.data_dir / "sing-box.json"), nullptr, false);
         std::string paths;
         for (const auto& def : written["route"]["rule_set"]) paths += def.value("path", "") + " ";
         const std::string dir = (s.data_dir / "rule-sets").string() + "/";
         s.report.eq(paths, dir + "geosite-cn.srs " + dir + "geoip-cn.srs ", "rule-set paths");
         // The address list: a name whose address is on it, resolved by the direct resolver
         // alone, and the address itself.
         auto home = s.fresh("home.kivo.test");
         s.expect_arrives_from(home, n.user_addr, "a home site whose address is listed");
         s.report.eq(joined(dns_queries(home)), "udp from " + n.user_addr + " to 223.5.5.5", "who resolved " + home);
         s.report.eq(joined(dns_queries(home, "ss-dns.jsonl")), "(none)", "the tunnel's resolver never sees " + home);
         s.expect_arrives_from(n.home_web_addr, n.user_addr, "a home site by address");
       }},
      {"selective", "ai.kivo.test", "1.1.1.1", false, false,
       {{"web.kivo.test", "a site on no list", Way::kDirect},
        {"ai.kivo.test", "a site of the proxied rule set", Way::kTunnel},
        {"local.kivo.test", "a site on the home list", Way::kDirect}},
       [&](Session& s) {
         s.expect_arrives_from(s.fresh("dev.kivo.test"), n.ss_addr, "a site of the proxied domain list");
         net::ExitIpSettings echo;
         echo.echo_url = "http://echo.kivo.test/";
         auto exit_ip = net::fetch_exit_ip(s.app, echo);
         s.report.eq(exit_ip.ok() && *exit_ip ? **exit_ip : "<none>", n.user_addr, "fetch_exit_ip (the echo is not listed)");
       }},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.config);
    const auto server_log_before = slurp(server_log).size();
    as_user([&](Session& s) {
      auto& report = s.report;
      const std::string mode = std::string(m.config) + ": ";
      if (!s.connect(config(m.config), std::string(m.config) + "_mode.", n.ss_addr, m.first_zone)) return;
      const std::string pid = s.singbox_pid();
      const std::string through_tunnel = "tcp from " + n.ss_addr + " to " + (m.server_resolver ? "127.0.0.1" : n.dns_addr);
      const std::string direct = "udp from " + n.user_addr + " to " + m.direct_resolver;
      for (const auto& name : m.names) {
        const auto host = s.fresh(name.zone);
        const bool tunnelled = name.way == Way::kTunnel;
        s.expect_arrives_from(host, tunnelled ? n.ss_addr : n.user_addr, mode + name.what);
        const std::string on_hosts = joined(dns_queries(host)), on_server = joined(dns_queries(host, "ss-dns.jsonl"));
        if (tunnelled && m.server_resolver) {
          report.eq(on_server, through_tunnel, mode + "who resolved " + host + " (" + name.what + ")");
          report.eq(on_hosts, name.asked_directly_first ? direct : "(none)", mode + "who else was asked for " + host);
        } else {
          report.eq(on_hosts, tunnelled ? through_tunnel : direct, mode + "who resolved " + host + " (" + name.what + ")");
          report.eq(on_server, "(none)", mode + "the server's own resolver never sees " + host);
        }
      }
      if (m.more) m.more(s);
      report.check(stop_vpn(s.app).ok(), mode + "stop_vpn");
      s.expect_clean_after_stop(pid, rules_before_);
    });
    // The Shadowsocks server carried the tunnelled sites' connections, and no direct one.
    const auto carried = slurp(server_log).substr(server_log_before);
    EXPECT_EQ(carried.find(n.local_web_addr + ":80") != std::string::npos, m.carries_local_site) << carried;
    EXPECT_NE(carried.find(n.web_addr + ":80"), std::string::npos) << "the tunnelled sites did cross it:\n" << carried;
  }
}

// The direct resolvers the route presets name (every locale's dns_direct of the interface's, the
// backend's and this test's presets, and the builder's default), as address and port; `problem`
// names a form the network cannot answer as.
std::vector<std::pair<std::string, int>> preset_direct_resolvers(std::string& problem) {
  std::set<std::string> named{"1.1.1.1"};
  for (const char* dir : {"ui/route-preset", "resources/route-preset", "tests/tunnel/route-preset"}) {
    const fs::path file = fs::path(source_root()) / dir / "locales.json";
    if (!fs::exists(file)) continue;
    auto locales = Json::parse(slurp(file), nullptr, false);
    if (locales.is_discarded() || !locales.contains("profiles")) {
      problem += file.string() + " is not a presets file\n";
      continue;
    }
    for (const auto& [id, profile] : locales["profiles"].items())
      if (profile.contains("dns_direct") && profile["dns_direct"].is_string()) named.insert(profile["dns_direct"].get<std::string>());
  }
  std::vector<std::pair<std::string, int>> out;
  for (std::string value : named) {
    if (value == "local") continue;
    for (const char* scheme : {"udp://", "tcp://"})
      if (value.starts_with(scheme)) value = value.substr(std::strlen(scheme));
    std::string host = value;
    int port = 53;
    if (value.starts_with("[") && value.find(']') != std::string::npos) {
      host = value.substr(1, value.find(']') - 1);
      if (value.find("]:") != std::string::npos) port = std::atoi(value.c_str() + value.find("]:") + 2);
    } else if (std::count(value.begin(), value.end(), ':') == 1) {
      host = value.substr(0, value.find(':'));
      port = std::atoi(value.c_str() + value.find(':') + 1);
    }
    in6_addr any{};
    if (inet_pton(AF_INET, host.c_str(), &any) != 1 && inet_pton(AF_INET6, host.c_str(), &any) != 1)
      problem += "a direct resolver the network cannot be: " + value + "\n";
    else
      out.emplace_back(host, port);
  }
  return out;
}

// The network answers on every direct resolver the route presets name (netns-internet.sh reads
// them from the presets as it builds the namespaces), over UDP and TCP: a name of its zones with
// its address, and any other name with NXDOMAIN, never silence, since the interface's DNS health
// check takes NXDOMAIN for a fresh name as the resolver answering.
TEST_F(Tunnel, TheNetworkAnswersOnEveryDirectResolverOfThePresets) {
  std::string problem;
  auto resolvers = preset_direct_resolvers(problem);
  ASSERT_EQ(problem, "");
  std::set<std::string> addresses;
  for (const auto& [addr, port] : resolvers) addresses.insert(addr);
  EXPECT_TRUE(addresses.contains("1.1.1.1") && addresses.contains("223.5.5.5")) << "the presets' resolvers: " << env("KIVO_NET_DIRECT_DNS");
  std::istringstream listed(env("KIVO_NET_DIRECT_DNS"));
  std::set<std::string> served{std::istream_iterator<std::string>(listed), std::istream_iterator<std::string>()};
  EXPECT_EQ(served, addresses) << "netns-internet.sh serves what the presets name";
  resolvers.emplace_back(world().dns_addr, 53);
  int counter = 0;
  for (const auto& [addr, port] : resolvers) {
    for (bool tcp : {false, true}) {
      const std::string what = addr + ":" + std::to_string(port) + (tcp ? " over TCP" : " over UDP");
      const std::string tag = "n" + std::to_string(getpid()) + "-" + std::to_string(++counter);
      EXPECT_EQ(tunnel::dns_reply_text(tunnel::dns_ask(addr, port, tag + ".web.kivo.test", tcp)), "NOERROR " + world().web_addr) << what;
      EXPECT_EQ(tunnel::dns_reply_text(tunnel::dns_ask(addr, port, tag + ".nowhere.example", tcp)), "NXDOMAIN") << what;
    }
  }
}

// Whether the system resolver finds an IPv4 address for `name`.
bool resolves(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* ai = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &ai) != 0) return false;
  freeaddrinfo(ai);
  return true;
}

// The network drops what the user sends to the direct resolvers while this lives (an ISP that
// blocks them; scripts/netns-internet.sh direct-dns). Root only.
class DirectResolversBlocked {
 public:
  DirectResolversBlocked() : error_(direct_dns("block")) {}
  ~DirectResolversBlocked() { direct_dns("allow"); }
  const std::string& error() const { return error_; }

 private:
  static std::string direct_dns(const std::string& what) {
    auto r = run_process({source_root() + "/scripts/netns-internet.sh", "direct-dns", world().dir, what});
    if (!r.ok()) return r.error();
    return r->success() ? "" : "netns-internet.sh direct-dns " + what + ": " + r->err;
  }
  std::string error_;
};

// On a network that blocks the direct resolver, Selective mode's direct names get no address and
// sing-box says why ("dns: exchange failed for …", the line the interface's DNS health check
// reports), while the tunnelled names go on working; let through again, direct names resolve.
TEST_F(Tunnel, ABlockedDirectResolverFailsOnlyTheDirectNames) {
  const auto& n = world();
  auto blocked = std::make_unique<DirectResolversBlocked>();
  ASSERT_EQ(blocked->error(), "");
  as_user([&](Session& s) {
    auto& report = s.report;
    if (!s.connect(config("selective"), "blocked_direct_dns.", n.ss_addr, "ai.kivo.test")) return;
    const std::string pid = s.singbox_pid();
    s.expect_arrives_from(s.fresh("ai.kivo.test"), n.ss_addr, "a tunnelled site while the direct resolver is blocked");
    const auto direct = s.fresh("local.kivo.test");
    report.check(!resolves(direct), "the lookup of " + direct + " fails while the direct resolver is blocked");
    report.eq(joined(dns_queries(direct)), "(none)", "the blocked resolver heard of " + direct);
    report.eq(joined(dns_queries(direct, "ss-dns.jsonl")), "(none)", "the server's resolver heard of " + direct);
    // sing-box gives the exchange up after its own 10 s.
    const std::string failed = "dns: exchange failed for " + direct + ". IN A";
    std::string log;
    for (auto t0 = Clock::now(); (log = slurp(s.data_dir / "sing-box.log")).find(failed) == std::string::npos && ms_since(t0) < 15000;)
      std::this_thread::sleep_for(200ms);
    report.check(log.find(failed) != std::string::npos, "sing-box logs \"" + failed + "\":\n" + tail_lines(log, 15));
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    s.expect_clean_after_stop(pid, rules_before_);
  });
  blocked.reset();
  as_user([&](Session& s) {
    if (!s.connect(config("selective"), "unblocked_direct_dns.", n.ss_addr, "ai.kivo.test")) return;
    const auto direct = s.fresh("local.kivo.test");
    s.expect_arrives_from(direct, n.user_addr, "a direct site once the resolver is let through");
    s.report.eq(joined(dns_queries(direct)), "udp from " + n.user_addr + " to 1.1.1.1", "who resolved " + direct);
    s.report.check(stop_vpn(s.app).ok(), "stop_vpn");
  });
}

// The namespace's Shadowsocks server and web server take the CPU ahead of everything else while
// this lives (SCHED_FIFO), as servers on machines of their own would: an answer then comes back
// before the client's sing-box has gone on from sending its request, as on the demo's busy
// machine. Root only; the servers' threads get the normal policy back at the end.
class ServersFirst {
 public:
  ServersFirst() {
    for (const std::string name : {"sing-box-server", "hosts"}) {
      std::istringstream in(slurp(fs::path(world().dir) / (name + ".pid")));
      std::string pid;
      if (!(in >> pid)) {
        error_ += "no " + name + ".pid in " + world().dir + "\n";
        continue;
      }
      pids_.push_back(pid);
      if (auto e = set_policy(pid, SCHED_FIFO, 1); !e.empty()) error_ += name + ": " + e + "\n";
    }
  }
  ~ServersFirst() {
    for (const auto& pid : pids_) set_policy(pid, SCHED_OTHER, 0);
  }
  const std::string& error() const { return error_; }

 private:
  // Every thread of the process; threads made later inherit the policy of their maker.
  static std::string set_policy(const std::string& pid, int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    std::error_code ec;
    std::string error;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", ec))
      if (sched_setscheduler(std::stoi(task.path().filename().string()), policy, &param) != 0)
        error = "sched_setscheduler: " + std::string(std::strerror(errno));
    return ec ? ec.message() : error;
  }
  std::vector<std::string> pids_;
  std::string error_;
};

// Twenty reconnects as the app makes them (stop, then start with the same configuration through
// the helper), each followed at once by twenty requests through the new tunnel: every request gets
// its answer. The Shadowsocks 2022 client checks the request salt the server echoes in its first
// answer; one that records its salt only after sending the request reads that answer on another
// goroutine against no salt whenever the server is quicker than its own next step, ends the
// connection ("connection download closed: bad request salt") and the app gets an empty reply
// (the released sing-box's; scripts/sing-box-patches/sing-shadowsocks2-request-salt.patch). The
// servers go first here, so that such an answer is the rule, not luck.
TEST_F(Tunnel, EveryRequestRightAfterAReconnectGetsItsAnswer) {
  constexpr int kReconnects = 20;
  constexpr int kRequests = 20;
  ServersFirst servers_first;
  ASSERT_EQ(servers_first.error(), "");
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    if (!s.connect(config("global"), "reconnect.", n.ss_addr)) return;
    std::vector<std::string> failures, paths;
    int salt_lines = 0;
    const auto t0 = Clock::now();
    for (int round = 1; round <= kReconnects; ++round) {
      const std::string in_round = " in round " + std::to_string(round);
      report.check(stop_vpn(s.app).ok(), "stop_vpn" + in_round);
      auto started = start_vpn(s.app, config("global"), std::nullopt);
      if (!started.ok()) {
        report.check(false, "start_vpn" + in_round + ": " + started.error());
        return;
      }
      std::vector<std::string> hosts(kRequests), round_paths(kRequests), errors(kRequests);
      for (int i = 0; i < kRequests; ++i) hosts[i] = s.fresh("web.kivo.test"), round_paths[i] = s.fresh_path();
      std::vector<std::thread> requests;
      for (int i = 0; i < kRequests; ++i)
        requests.emplace_back([&, i] { errors[i] = http_get(hosts[i], round_paths[i], 10s).error; });
      for (auto& r : requests) r.join();
      for (int i = 0; i < kRequests; ++i)
        if (!errors[i].empty()) failures.push_back(errors[i] + in_round);
      paths.insert(paths.end(), round_paths.begin(), round_paths.end());
      const std::string log = slurp(s.data_dir / "sing-box.log");
      for (auto at = log.find("bad request salt"); at != std::string::npos; at = log.find("bad request salt", at + 1)) ++salt_lines;
    }
    report.figure("reconnect.round_with_requests_ms", ms_since(t0) / kReconnects);
    std::string listed;
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) listed += "\n  " + failures[i];
    report.eq(std::to_string(failures.size()), "0",
              "requests of " + std::to_string(kReconnects * kRequests) + " right after a reconnect that failed" + listed);
    report.eq(std::to_string(salt_lines), "0", "sing-box's lines saying \"bad request salt\"");
    // Every one that arrived left through the tunnel.
    std::map<std::string, std::string> peer_of;
    for (const auto& e : host_log("hosts.jsonl"))
      if (e.value("kind", "") == "http") peer_of[e.value("path", "")] = e.value("peer", "");
    int elsewhere = 0;
    for (const auto& path : paths)
      if (peer_of.contains(path) && peer_of[path] != n.ss_addr) ++elsewhere;
    report.eq(std::to_string(elsewhere), "0", "requests that reached the web server from elsewhere than the VPN server");
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
  });
}

// With the kill switch a dead sing-box leaves the user's traffic blocked, not in the clear: nothing
// reaches the web or DNS servers until the same user connects again (another user can neither end
// nor replace the block); Disconnect lifts it.
TEST_F(Tunnel, TheKillSwitchBlocksTrafficAfterADropUntilDisconnect) {
  ASSERT_EQ(guard_table(), "") << "no table before the test";
  const protocol::KillSwitch guard{false};
  // By address and by name: refused at once, and neither server ever hears of it.
  auto expect_blocked = [](Session& s, const std::string& when) {
    const auto& n = world();
    s.report.eq(kill_switch_state(s.app), "blocking", "the kill switch " + when);
    const std::string path = s.fresh_path();
    auto blocked = http_get(n.web_addr, path, 3s);
    s.report.check(!blocked.error.empty(), "a request by address fails " + when);
    s.report.eq(joined(web_peers(path)), "(none)", "the web server saw the blocked request " + when);
    const std::string path6 = s.fresh_path();
    s.report.check(!http_get(n.web6_addr, path6, 3s).error.empty(), "a request over IPv6 fails " + when);
    s.report.eq(joined(web_peers(path6)), "(none)", "the web server saw the blocked IPv6 request " + when);
    const auto name = s.fresh("web.kivo.test");
    auto by_name = http_get(name, s.fresh_path(), 3s);
    s.report.check(!by_name.error.empty(), "a request by name fails " + when);
    s.report.eq(joined(dns_askers(name)), "(none)", "the DNS server saw the blocked question " + when);
  };
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    if (!s.connect(config("global"), "kill_switch.", n.ss_addr, "web.kivo.test", guard)) return;
    report.eq(kill_switch_state(s.app), "on", "the kill switch while connected");
    s.expect_arrives_from(s.fresh("web.kivo.test"), n.ss_addr, "through the tunnel with the kill switch");
    const std::string pid = s.singbox_pid();
    report.check(!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
    report.check(s.app.wait_for_event("vpn-stopped", 1, 20s), "vpn-stopped after the crash");
    report.eq(Session::tun_addresses(), "", "the TUN device is gone");
  });
  remove_rules_a_killed_singbox_left(rules_before_, rules6_before_);
  as_user([&](Session& s) { expect_blocked(s, "after the drop"); });

  // Another user of the helper neither ends the block nor starts a session over it.
  auto other = testsupport::extra_user("other");
  auto tried = testsupport::run_as(
      other,
      [] {
        auto stopped = unix_helper::stop();
        auto started = unix_helper::start("/nowhere/sing-box", "/nowhere/sing-box.json", "/nowhere/sing-box.log",
                                          protocol::KillSwitch{true});
        return (stopped ? std::string("stopped") : stopped.error()) + " | " + (started ? "started" : started.error());
      },
      helper_->client_env());
  EXPECT_EQ(tried.output, std::string(kOtherUsersSession) + " | " + kOtherUsersSession);
  EXPECT_NE(guard_table(), "") << "the table is still in place";

  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    expect_blocked(s, "after another user tried");
    // The same user connects again: the block gives way to the new tunnel only.
    if (!s.connect(config("global"), "kill_switch_again.", n.ss_addr, "web.kivo.test", guard)) return;
    report.eq(kill_switch_state(s.app), "on", "the kill switch after connecting again");
    const std::string next = s.singbox_pid();
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    report.eq(kill_switch_state(s.app), "off", "the kill switch after Disconnect");
    s.expect_clean_after_stop(next, rules_before_);
    // IPv6 goes out again: the probes above are not vacuous.
    const std::string path6 = s.fresh_path();
    report.eq(http_get(n.web6_addr, path6, 3s).error, "", "a request over IPv6 after Disconnect");
    report.eq(joined(web_peers(path6)), n.user6_addr, "the web server saw the IPv6 request after Disconnect");
  });
  EXPECT_EQ(guard_table(), "") << "Disconnect removes the table";
}

// A request to the web server by address from a socket bound to the user's own link, as a program
// that skips the tunnel would make it; "" when it got an answer, else why not.
std::string bypass_request(const std::string& link, const std::string& address, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string why;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
  char buf[64];
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link.c_str(), static_cast<socklen_t>(link.size())) != 0)
    why = std::string("bind to ") + link + ": " + std::strerror(errno);
  else if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    why = std::string("connect: ") + std::strerror(errno);
  else if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || recv(fd, buf, sizeof buf, 0) <= 0)
    why = "no answer";
  close(fd);
  return why;
}

// The kill switch lets sing-box's own marked connections out (Smart mode's direct routes and its
// direct resolver), while a program that skips the tunnel by binding to the link gets nothing out.
TEST_F(Tunnel, TheKillSwitchLetsOnlySingBoxsOwnDirectRoutesOut) {
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    if (!s.connect(config("smart"), "smart_kill_switch.", n.ss_addr, "web.kivo.test", protocol::KillSwitch{false})) return;
    const std::string pid = s.singbox_pid();
    s.expect_arrives_from(s.fresh("web.kivo.test"), n.ss_addr, "a site abroad with the kill switch");
    const auto home = s.fresh("home.kivo.test");
    s.expect_arrives_from(home, n.user_addr, "a home site by name with the kill switch");
    report.eq(joined(dns_askers(home)), "udp from " + n.user_addr, "who resolved " + home);
    s.expect_arrives_from(n.home_web_addr, n.user_addr, "a home site by address with the kill switch");

    const std::string path = s.fresh_path();
    report.check(!bypass_request(n.link, n.web_addr, path).empty(), "a request bound to " + n.link + " gets no answer");
    report.eq(joined(web_peers(path)), "(none)", "the web server saw the request that skipped the tunnel");

    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    s.expect_clean_after_stop(pid, rules_before_);
    // Without the kill switch the same request leaves directly: the check above is not vacuous.
    const std::string direct = s.fresh_path();
    report.eq(bypass_request(n.link, n.web_addr, direct), "", "a request bound to " + n.link + " after Disconnect");
    report.eq(joined(web_peers(direct)), n.user_addr, "the web server saw it after Disconnect");
  });
  EXPECT_EQ(guard_table(), "");
}

// With the local network allowed, a drop still blocks the internet; a start without the kill
// switch ends the block at once.
TEST_F(Tunnel, AStartWithoutTheKillSwitchEndsTheBlock) {
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    if (!s.connect(config("global"), "kill_switch_lan.", n.ss_addr, "web.kivo.test", protocol::KillSwitch{true})) return;
    const std::string pid = s.singbox_pid();
    report.check(!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
    report.check(s.app.wait_for_event("vpn-stopped", 1, 20s), "vpn-stopped after the crash");
    const std::string path = s.fresh_path();
    report.check(!http_get(n.web_addr, path, 3s).error.empty(), "a request fails while blocked");
    report.eq(joined(web_peers(path)), "(none)", "the web server saw the blocked request");

    if (!s.connect(config("global"), "no_kill_switch.", n.ss_addr)) return;
    report.eq(kill_switch_state(s.app), "off", "the kill switch after a start without it");
    const std::string next = s.singbox_pid();
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    s.expect_clean_after_stop(next, rules_before_);
  });
  EXPECT_EQ(guard_table(), "");
}

// Root's `kivo-vpn-helper --stop` ends any session, and with it a block a drop left.
TEST_F(Tunnel, RootsStopEndsTheBlock) {
  as_user([&](Session& s) {
    if (!s.connect(config("global"), "kill_switch_root.", world().ss_addr, "web.kivo.test", protocol::KillSwitch{false})) return;
    const std::string pid = s.singbox_pid();
    s.report.check(!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
    s.report.check(s.app.wait_for_event("vpn-stopped", 1, 20s), "vpn-stopped after the crash");
    s.report.eq(kill_switch_state(s.app), "blocking", "the kill switch after the drop");
  });
  ASSERT_NE(guard_table(), "");
  auto stopped = run_process({"env", std::string(protocol::kSocketEnv) + "=" + helper_->socket_path(), testsupport::helper_binary(), "--stop"});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0) << stopped->err;
  EXPECT_EQ(guard_table(), "");
  as_user([&](Session& s) {
    s.report.eq(kill_switch_state(s.app), "off", "the kill switch after root's stop");
    s.connect_over_leftovers_and_stop(config("global"), "after_root_stop.", rules_before_);
  });
}

// The helper's sing-box processes run for `uid` (the test's own user: other runs on the machine have
// their own).
std::vector<pid_t> singbox_processes(uid_t uid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string status = slurp(entry.path() / "status");
    if (status.find("\nUid:\t" + std::to_string(uid) + "\t") == std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    static const std::string helpers_run("run\0-c\0/dev/fd/3", 17);
    if (cmdline.find(helpers_run) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// A crash of the helper (an upgrade restarts it the same way) neither lifts a block nor ends a
// session: the next helper puts the block back for its owner and takes the running sing-box back,
// with its DNS, as the same session.
TEST_F(Tunnel, TheBlockAndTheSessionOutliveAHelperRestart) {
  const testsupport::Env state{{"KIVO_HELPER_RESOLV_CONF", dns_state().string()}, {"KIVO_HELPER_STATE_DIR", state_->path() + "/saved"}};
  auto restart_helper = [&] {
    helper_->kill_helper_only();
    helper_ = std::make_unique<HelperProcess>(state);
  };
  as_user([&](Session& s) {
    if (!s.connect(config("global"), "restart_connected.", world().ss_addr, "web.kivo.test", protocol::KillSwitch{false})) return;
    s.report.eq(kill_switch_state(s.app), "on", "the kill switch while connected");
  });
  const auto running = singbox_processes(user_->uid);
  ASSERT_EQ(running.size(), 1u);
  const std::string pid = std::to_string(running.front());
  const std::string dns_before = slurp(dns_state());
  restart_helper();
  EXPECT_TRUE(helper_->wait_for_stderr("took back the session of uid", 10s)) << helper_->stderr_text();
  EXPECT_TRUE(helper_->wait_for_stderr("put back the block of uid", 10s)) << helper_->stderr_text();
  EXPECT_EQ(singbox_processes(user_->uid), std::vector<pid_t>{std::stoi(pid)}) << "the same sing-box, and no second one";
  EXPECT_EQ(slurp(dns_state()), dns_before) << "the system's DNS still points at the tunnel";
  as_user([&](Session& s) {
    auto status = unix_helper::status_pid();
    s.report.eq(status.ok() && *status ? std::to_string(**status) : "none", pid, "the pid the new helper reports");
    s.report.eq(kill_switch_state(s.app), "on", "the kill switch after the restart");
    s.report.eq(unix_helper::dns_state().ok() ? unix_helper::dns_state()->value_or("?") : "?", "set", "the DNS after the restart");
    s.expect_arrives_from(s.fresh("web.kivo.test"), world().ss_addr, "through the tunnel after the restart");
    // A drop, then another restart: the block stands and nothing leaves.
    s.report.check(kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
  });
  for (int i = 0; i < 100 && !singbox_processes(user_->uid).empty(); ++i) std::this_thread::sleep_for(50ms);
  remove_rules_a_killed_singbox_left(rules_before_, rules6_before_);
  restart_helper();
  EXPECT_TRUE(helper_->wait_for_stderr("traffic stays blocked", 10s)) << helper_->stderr_text();
  EXPECT_NE(guard_table(), "") << "the block stands after the restart";
  as_user([&](Session& s) {
    auto& report = s.report;
    const auto& n = world();
    report.eq(kill_switch_state(s.app), "blocking", "the kill switch after a drop and a restart");
    const std::string path = s.fresh_path();
    report.check(!http_get(n.web_addr, path, 3s).error.empty(), "a request by address fails after the restart");
    report.eq(joined(web_peers(path)), "(none)", "the web server saw the blocked request");
    const auto name = s.fresh("web.kivo.test");
    report.check(!http_get(name, s.fresh_path(), 3s).error.empty(), "a request by name fails after the restart");
    report.eq(joined(dns_askers(name)), "(none)", "the DNS server saw the blocked question");
    const std::string path6 = s.fresh_path();
    report.check(!http_get(n.web6_addr, path6, 3s).error.empty(), "a request over IPv6 fails after the restart");
    report.eq(joined(web_peers(path6)), "(none)", "the web server saw the blocked IPv6 request");
    // The owner acts: a connect without the switch lifts it.
    s.connect_over_leftovers_and_stop(config("global"), "after_restart.", rules_before_);
    report.eq(kill_switch_state(s.app), "off", "the kill switch after the owner connected without it");
  });
  EXPECT_EQ(guard_table(), "");
  EXPECT_FALSE(fs::exists(state_->path() + "/saved/kill-switch.json")) << "the lifted block is no longer written down";
}

// A start that asks for the kill switch and cannot have its table starts nothing.
TEST_F(Tunnel, AKillSwitchThatCannotBeSetUpStartsNothing) {
  // An nft that fails, first on the helper's PATH.
  const std::string bin = state_->path() + "/failing-bin";
  fs::create_directories(bin);
  testsupport::write_file(bin + "/nft", "#!/bin/sh\necho 'Error: no nftables here' >&2\nexit 1\n");
  fs::permissions(bin + "/nft", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  helper_.reset();
  helper_ = std::make_unique<HelperProcess>(testsupport::Env{{"KIVO_HELPER_RESOLV_CONF", dns_state().string()},
                                                             {"KIVO_HELPER_STATE_DIR", state_->path() + "/saved"},
                                                             {"PATH", bin + ":" + env("PATH")}});
  as_user([&](Session& s) {
    auto started = start_vpn(s.app, config("global"), protocol::KillSwitch{false});
    s.report.eq(started.ok() ? "started" : started.error().substr(0, started.error().find(": nft")),
                "Kill switch could not be set up", "start_vpn with a kill switch nft cannot load");
    s.report.check(!started.ok() && started.error().find("; not connected") != std::string::npos, "the refusal says not connected");
    s.report.eq(s.singbox_pid(), "", "no session is recorded");
    s.report.eq(kill_switch_state(s.app), "off", "the kill switch after the refusal");
    s.expect_arrives_from(s.fresh("web.kivo.test"), world().user_addr, "directly, as before the refusal");
  });
  EXPECT_EQ(singbox_processes(user_->uid), std::vector<pid_t>{}) << "no sing-box was started";
  EXPECT_EQ(Session::tun_addresses(), "");
}

TEST_F(Tunnel, ACrashOfSingBoxIsNoticedByTheTail) {
  as_user([&](Session& s) {
    auto& report = s.report;
    if (!s.connect(config("global"), "crash.", world().ss_addr)) return;
    const std::string pid = s.singbox_pid();
    report.check(!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
    auto t0 = Clock::now();
    bool noticed = s.app.wait_for_event("vpn-stopped", 1, 20s);
    report.check(noticed, "vpn-stopped after the crash");
    report.figure("crash.noticed_after_ms", ms_since(t0));
    // sing-box had no chance to remove its routing rules; everything Kivo owns is undone.
    report.check(!testsupport::process_alive(std::stoi(pid)), "sing-box is gone");
    report.eq(Session::tun_addresses(), "", "the TUN device is gone");
    report.eq(Session::tunnel_routes(), "", "no route of the tunnel is left");
    report.eq(s.tunnel_dns(), world().dns_addr, "the system's DNS server is given back");
    report.check(!fs::exists(s.data_dir / "dns-service.txt"), "the DNS pin is removed");
    report.check(s.singbox_pid().empty(), "the session record is idle");
    s.expect_arrives_from(s.fresh("web.kivo.test"), world().user_addr, "after the crash");

    // The next session starts over the rules the dead one left, and takes everything down.
    if (!s.connect(config("global"), "after_crash.", world().ss_addr)) return;
    const std::string next = s.singbox_pid();
    s.expect_arrives_from(s.fresh("web.kivo.test"), world().ss_addr, "the next session");
    report.check(stop_vpn(s.app).ok(), "stop_vpn");
    s.expect_clean_after_stop(next, rules_before_);
  });
}

// With a real systemd-resolved as the system resolver: the helper gives the tunnel's link the
// DNS and `~.` while connected and never touches the physical link, and the leak checks (the
// network's DNS server's log and the backend's own check) pass. Then the same with the helper
// keeping a resolv.conf that nothing reads: resolved goes on asking the physical link's server,
// and both checks say so.
TEST_F(Tunnel, DnsThroughARealResolvedAndWhenItIsBypassed) {
  const auto& n = world();
  // The physical link gets the network's DNS server as its network manager would set it.
  testsupport::PrivateResolved resolved(env("KIVO_RESOLVED_ROOT"), state_->path() + "/resolved", n.link, n.dns_addr);
  ASSERT_EQ(resolved.error(), "");
  const std::string physical = resolved.link_settings(n.link);
  ASSERT_NE(physical.find(n.dns_addr), std::string::npos) << physical;
  // resolvectl where the test user reaches it.
  const std::string resolvectl = trusted_->install("resolvectl", "resolved", resolved.resolvectl_path());

  struct Case {
    const char* name;
    bool through_resolved;  // the helper reaches resolved and finds its stub in resolv.conf
  } cases[] = {{"through resolved", true}, {"bypassed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    testsupport::Env helper_env{{"KIVO_HELPER_STATE_DIR", state_->path() + "/saved"}};
    if (c.through_resolved)
      helper_env.insert(helper_env.end(), {{"KIVO_HELPER_RESOLV_CONF", resolved.stub_resolv_conf()},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket"}});
    else
      helper_env.emplace_back("KIVO_HELPER_RESOLV_CONF", dns_state().string());
    helper_ = std::make_unique<HelperProcess>(helper_env);
    as_user([&](Session& s) {
      auto& report = s.report;
      const std::string what = std::string(c.name) + ": ";
      // A fresh name through the system resolver, judged by who asked the network's DNS server.
      auto leak_check = [&](const std::string& want, const std::string& when) {
        const auto probe = s.fresh("web.kivo.test");
        ask_system_resolver(probe);
        const auto askers = dns_askers(probe);
        report.eq(dns_leak_verdict(askers, n.user_addr, n.ss_addr), want, what + "the leak check " + when + " (asked by " + joined(askers) + ")");
      };
      const std::string own = "the network's resolver was asked from the user's own address";
      leak_check(own, "before the connect");

      if (!s.connect(config("global"), c.through_resolved ? "resolved." : "resolved_bypassed.", n.ss_addr)) return;
      const std::string pid = s.singbox_pid();
      std::string dns;
      for (int i = 0; i < 100 && dns != R"({"state":"set","reason":null})"; ++i, std::this_thread::sleep_for(100ms)) {
        auto r = vpn_dns_status(s.app);
        dns = r.ok() ? r->dump() : r.error();
      }
      report.eq(dns, R"({"state":"set","reason":null})", what + "the helper's DNS state");
      const std::string link = Session::tun_link();
      const std::string status = command_out({resolvectl, "--no-pager", "status", link});
      auto check = vpn_dns_check(s.app);
      const std::string verdict = check.ok() ? check->dump() : check.error();
      if (c.through_resolved) {
        for (const char* line : {"DNS Servers: 172.19.0.2", "DNS Domain: ~.", "+DefaultRoute"})
          report.check(status.find(line) != std::string::npos, what + "resolvectl status " + link + " shows " + line + ":\n" + status);
        leak_check("", "while connected");
        report.eq(verdict, R"({"through_tunnel":true,"reason":null})", what + "the backend's DNS check");
      } else {
        report.check(status.find("172.19.0.2") == std::string::npos, what + "the tunnel's link has no DNS:\n" + status);
        leak_check(own, "while connected");
        report.eq(verdict, R"({"through_tunnel":false,"reason":"the network's own resolver answered: no such name"})",
                  what + "the backend's DNS check");
      }
      report.check(stop_vpn(s.app).ok(), what + "stop_vpn");
      s.expect_clean_after_stop(pid, rules_before_);
      leak_check(own, "after the stop");
    });
    EXPECT_EQ(resolved.link_settings(n.link), physical) << "the physical link after the disconnect";
  }
}


// --- the soak: a benchmark, not a test (`make soak`) ------------------------------------------

// What the helper process holds: open descriptors, threads, resident kilobytes.
struct HelperUse {
  long fds = 0, threads = 0, rss_kb = 0;
};
HelperUse helper_use(pid_t pid) {
  auto count = [](const std::string& dir) {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  return {count(proc + "/fd"), count(proc + "/task"), proc_kb(std::to_string(pid))};
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Connect, one request through the tunnel, disconnect, KIVO_SOAK_CYCLES times (500), with the
// routing mode turning over, the kill switch on every other cycle, a drop and the owner's reconnect
// every tenth and a helper restart while connected every fiftieth. After each disconnect anything
// the session left is listed; the helper's descriptors, threads and memory are watched throughout.
TEST_F(Tunnel, DISABLED_Soak) {
  const int cycles = env("KIVO_SOAK_CYCLES").empty() ? 500 : std::max(1, std::atoi(env("KIVO_SOAK_CYCLES").c_str()));
  const auto& n = world();
  struct Mode {
    const char* config;
    const char* zone;  // a name of it that the tunnel carries
    std::string exit;
  };
  // The builder's routing modes, and the second server for a turn of the exit.
  const Mode modes[] = {{"global", "web.kivo.test", n.ss_addr},
                        {"smart", "web.kivo.test", n.ss_addr},
                        {"selective", "ai.kivo.test", n.ss_addr},
                        {"global-libev", "web.kivo.test", n.libev_addr}};
  const testsupport::Env helper_env{{"KIVO_HELPER_RESOLV_CONF", dns_state().string()},
                                    {"KIVO_HELPER_STATE_DIR", state_->path() + "/saved"}};
  const fs::path saved = state_->path() + "/saved";

  // The machine as it is before the first connect: what a leftover is measured against.
  const std::string dns_before = slurp(dns_state());
  auto state_files = [&] {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(saved, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (!it->is_directory()) out.insert(fs::relative(it->path(), saved).string());
    return out;
  };
  const auto files_before = state_files();
  const auto rules4_before = lines_of(rules_before_), rules6_before = lines_of(rules6_before_);
  const auto tun_before = lines_of(command_out({"ip", "-o", "link", "show", "type", "tun"}));
  const auto tables_before = lines_of(command_out({"nft", "list", "tables"}));
  auto leftovers = [&] {
    std::set<std::string> out;
    for (pid_t pid : singbox_processes(user_->uid)) out.insert("sing-box process " + std::to_string(pid));
    for (const auto& l : lines_of(command_out({"ip", "-o", "link", "show", "type", "tun"})))
      if (!tun_before.contains(l)) out.insert("TUN link: " + l.substr(0, l.find(" <")));
    for (const auto& l : lines_of(command_out({"ip", "rule", "show"})))
      if (!rules4_before.contains(l)) out.insert("ip rule: " + l);
    for (const auto& l : lines_of(command_out({"ip", "-6", "rule", "show"})))
      if (!rules6_before.contains(l)) out.insert("ip -6 rule: " + l);
    for (const auto& l : lines_of(command_out({"nft", "list", "tables"})))
      if (!tables_before.contains(l)) out.insert("nft: " + l);
    if (slurp(dns_state()) != dns_before) out.insert("resolv.conf still changed: " + tail_lines(slurp(dns_state()), 3));
    for (const auto& f : state_files())
      if (!files_before.contains(f)) out.insert("helper state file: " + f);
    return out;
  };

  auto print_use = [](const std::string& when, const HelperUse& u) {
    std::printf("  helper %-34s fds %3ld  threads %3ld  RSS %6.1f MB\n", when.c_str(), u.fds, u.threads,
                static_cast<double>(u.rss_kb) / 1024);
    std::fflush(stdout);
  };

  std::vector<double> connect_ms;
  std::vector<std::string> failed;
  std::map<std::string, int> left_since;  // what is left now, and the cycle it appeared in
  int leftover_reports = 0, restarts = 0, drops = 0;
  // Each helper's figures after its first cycle and after its last: a restart starts a new one.
  struct Generation {
    int first_cycle = 0, last_cycle = 0;
    HelperUse first, last;
  };
  std::vector<Generation> helpers;
  bool new_helper = true;
  const auto t_start = Clock::now();

  std::printf("\nsoak: %d cycles (modes global, smart, selective, global-libev in turn; kill switch on odd cycles;"
              " a drop every 10th, a helper restart every 50th)\n",
              cycles);
  print_use("at the start", helper_use(helper_->pid()));

  for (int c = 1; c <= cycles; ++c) {
    const Mode& mode = modes[(c - 1) % std::size(modes)];
    const bool guard = c % 2 == 1, drop = c % 10 == 0, restart = c % 50 == 0;
    std::optional<protocol::KillSwitch> kill_switch;
    if (guard) kill_switch = protocol::KillSwitch{false};
    const std::string label = "cycle " + std::to_string(c) + " (" + mode.config + (guard ? ", kill switch" : "") +
                              (drop ? ", drop" : "") + (restart ? ", helper restart" : "") + ")";
    std::string failures;
    auto take = [&](const Json& j) {
      failures += j.value("failures", "");
      for (const auto& [name, value] : j["figures"].items())
        if (name == "soak.connect_to_first_byte_ms") connect_ms.push_back(value.get<double>());
    };

    // Probe names carry the child's pid, which comes round again over hundreds of cycles: the
    // cycle in the counter keeps each name unseen by the servers' logs.
    take(user_session([&](Session& s) {
      s.counter = c * 100;
      if (!s.connect(config(mode.config), "soak.", mode.exit, mode.zone, kill_switch)) return;
      if (restart) return;  // the helper goes while the session runs
      if (drop) {
        const std::string pid = s.singbox_pid();
        s.report.check(!pid.empty() && kill(std::stoi(pid), SIGKILL) == 0, "kill sing-box " + pid);
        s.report.check(s.app.wait_for_event("vpn-stopped", 1, 20s), "vpn-stopped after the drop");
        // The owner's reconnect, as the app makes it after a drop.
        if (!s.connect(config(mode.config), "soak_reconnect.", mode.exit, mode.zone, kill_switch)) return;
      }
      s.report.check(stop_vpn(s.app).ok(), "stop_vpn");
    }));
    if (restart && failures.empty()) {
      ++restarts;
      helper_->kill_helper_only();
      helper_ = std::make_unique<HelperProcess>(helper_env);
      if (!helper_->wait_for_stderr("took back the session of uid", 10s))
        failures += "the new helper did not take the session back:\n" + helper_->stderr_text();
      new_helper = true;
      take(user_session([&](Session& s) {
        s.counter = c * 100 + 50;
        // A fresh backend, as after the app's own restart: the session is the helper's.
        s.expect_arrives_from(s.fresh(mode.zone), mode.exit, "through the tunnel after the helper restart");
        if (drop) {
          auto running = unix_helper::status_pid();
          s.report.check(running.ok() && *running && kill(static_cast<pid_t>(**running), SIGKILL) == 0, "kill sing-box");
          for (auto t0 = Clock::now(); ms_since(t0) < 10000; std::this_thread::sleep_for(50ms)) {
            auto now = unix_helper::status_pid();
            if (now.ok() && !*now) break;
          }
          if (!s.connect(config(mode.config), "soak_reconnect.", mode.exit, mode.zone, kill_switch)) return;
        }
        s.report.check(stop_vpn(s.app).ok(), "stop_vpn");
      }));
    }
    if (drop) ++drops;
    if (!failures.empty()) {
      failed.push_back(label);
      std::printf("  %s FAILED:\n%s", label.c_str(), failures.c_str());
    }

    // Whatever the disconnect left, listed once as it appears; a failed cycle's leftovers are
    // taken down so that the next cycle starts clean.
    const auto left = leftovers();
    for (const auto& l : left)
      if (!left_since.contains(l)) {
        left_since[l] = c;
        ++leftover_reports;
        std::printf("  leftover after %s: %s\n", label.c_str(), l.c_str());
      }
    for (auto it = left_since.begin(); it != left_since.end();)
      it = left.contains(it->first) ? std::next(it) : left_since.erase(it);
    if (!left.empty()) {
      (void)run_process({"env", std::string(protocol::kSocketEnv) + "=" + helper_->socket_path(), testsupport::helper_binary(), "--stop"});
      remove_rules_a_killed_singbox_left(rules_before_, rules6_before_);
    }

    const HelperUse use = helper_use(helper_->pid());
    if (new_helper) {
      helpers.push_back({c, c, use, use});
      new_helper = false;
      print_use("after cycle " + std::to_string(c) + (restarts ? " (new helper)" : ""), use);
    } else {
      helpers.back().last = use;
      helpers.back().last_cycle = c;
    }
    if (c % 100 == 0 && helpers.back().first_cycle != c) {
      print_use("after cycle " + std::to_string(c), use);
    }
    if (c % 25 == 0) {
      std::printf("  %d cycles, %.2f s a cycle\n", c, ms_since(t_start) / 1000 / c);
      std::fflush(stdout);
    }
  }
  const HelperUse end = helper_use(helper_->pid());
  print_use("at the end", end);
  const double seconds = ms_since(t_start) / 1000;

  std::printf("\nsoak figures (%d cycles, %d drops, %d helper restarts, %.0f s, %.2f s a cycle):\n", cycles, drops, restarts,
              seconds, seconds / cycles);
  std::printf("  connect to first byte: p50 %.0f ms, p95 %.0f ms, max %.0f ms (%zu connects, reconnects apart)\n",
              percentile(connect_ms, 0.5), percentile(connect_ms, 0.95),
              connect_ms.empty() ? 0 : *std::max_element(connect_ms.begin(), connect_ms.end()), connect_ms.size());
  // A restarted helper is compared with its own first cycle, never with the one before it.
  bool same_fds = true, same_threads = true;
  double rss_change = 0;
  for (std::size_t h = 0; h < helpers.size(); ++h) {
    const auto& g = helpers[h];
    std::printf("  helper %zu%s (cycles %d-%d), first cycle -> last: fds %ld -> %ld, threads %ld -> %ld, RSS %.1f -> %.1f MB\n",
                h + 1, h ? " (after a restart)" : "", g.first_cycle, g.last_cycle, g.first.fds, g.last.fds, g.first.threads,
                g.last.threads, static_cast<double>(g.first.rss_kb) / 1024, static_cast<double>(g.last.rss_kb) / 1024);
    same_fds = same_fds && g.last.fds == g.first.fds;
    same_threads = same_threads && g.last.threads == g.first.threads;
    rss_change = std::max(rss_change, g.first.rss_kb ? std::abs(static_cast<double>(g.last.rss_kb - g.first.rss_kb)) / static_cast<double>(g.first.rss_kb) : 1.0);
  }
  figures_["soak.connect_p50_ms"] = percentile(connect_ms, 0.5);
  figures_["soak.connect_p95_ms"] = percentile(connect_ms, 0.95);
  figures_["soak.connect_max_ms"] = connect_ms.empty() ? 0 : *std::max_element(connect_ms.begin(), connect_ms.end());
  figures_["soak.seconds_per_cycle"] = seconds / cycles;

  const struct {
    bool met;
    std::string what;
  } targets[] = {
      {leftover_reports == 0, "zero leftovers (" + std::to_string(leftover_reports) + " found)"},
      {failed.empty(), "every cycle succeeds (" + std::to_string(failed.size()) + " failed)"},
      {same_fds, "each helper's descriptors at its last cycle as after its first"},
      {same_threads, "each helper's threads at its last cycle as after its first"},
      {rss_change <= 0.10, "each helper's RSS within 10 % of its first cycle (at most " + std::to_string(static_cast<int>(rss_change * 1000) / 10.0).substr(0, 4) + " %)"},
  };
  std::printf("targets:\n");
  for (const auto& t : targets) {
    std::printf("  %-7s %s\n", t.met ? "met" : "NOT MET", t.what.c_str());
    EXPECT_TRUE(t.met) << t.what;
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace kivo
