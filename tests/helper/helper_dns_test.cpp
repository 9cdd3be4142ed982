// The real kivo-vpn-helper setting the system DNS, in private network and mount namespaces of this
// test's own: a TUN device carrying the tunnel's address stands for sing-box's (the stand-in
// makes none), a real systemd-resolved runs on a private system bus under a private /run, and
// resolv.conf and the saved copy live in the helper's test folder. Run by tests/suites/helper-dns.sh.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/process.h"
#include "helper_client/rpc.h"
#include "helper_fixture.h"
#include "helper_service_fixture.h"
#include "kivo/protocol.h"

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;
using testsupport::HelperProcess;

constexpr const char* kConfig = R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}]})";
constexpr const char* kTunnelText =
    "# kivo-vpn-helper: DNS goes through the tunnel while connected; the previous file is put back after.\n"
    "nameserver 172.19.0.2\n";
constexpr const char* kBusAddress = "unix:path=/run/dbus/system_bus_socket";

std::string resolved_root() {
  const char* r = std::getenv("KIVO_RESOLVED_ROOT");
  return r ? r : "";
}

// Output of a command (standard output and error), or its start failure.
std::string output_of(const std::vector<std::string>& argv) {
  RunOptions o;
  o.timeout = 10s;
  auto r = run_process(argv, o);
  return r ? r->out + r->err : r.error();
}

bool sh(const std::string& command) { return testsupport::run_command({"sh", "-c", command}) == 0; }

template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 8s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The tunnel's link as sing-box would make it: a TUN device with the TUN inbound's address (kept
// without a process, as the stand-in opens none).
// The first line in which the helper says it set DNS on a link ("dns: set on {link} through {how}").
std::string first_setting(const HelperProcess& helper) {
  std::istringstream lines(helper.stderr_text());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("dns: set on ")) return line;
  return "";
}

void add_tunnel_link() { ASSERT_TRUE(sh("ip tuntap add dev tun0 mode tun && ip addr add 172.19.0.1/30 dev tun0 && ip link set tun0 up")); }
void remove_tunnel_link() { sh("ip link del tun0 2>/dev/null"); }

class HelperDns : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = &testsupport::test_user();
    fs::remove_all(user_->home + "/.local");
    dir_ = user_->data_dir();
    stub_ = trusted_.install();
    ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directories(dir_) ? "" : "exists"; }).exit_code, 0);
    testsupport::write_file(dir_ + "/sing-box.json", kConfig, user_->uid, user_->gid, 0600);
    char name[] = "/tmp/kivo-dns-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    tmp_ = name;
    resolv_conf_ = tmp_ + "/resolv.conf";
    state_dir_ = tmp_ + "/state";
    remove_tunnel_link();
  }
  void TearDown() override {
    end_silent_resolver();
    remove_tunnel_link();
    end(resolved_);
    end(bus_);
    fs::remove_all(tmp_);
  }

  testsupport::Env helper_env(testsupport::Env more = {}) const {
    more.insert(more.end(), {{"KIVO_HELPER_RESOLV_CONF", resolv_conf_},
                             {"KIVO_HELPER_STATE_DIR", state_dir_},
                             {"KIVO_HELPER_DNS_CHECK_MS", "200"}});
    return more;
  }

  // A start whose sing-box (a stand-in that makes no TUN) brings its link up after the start, as
  // the real one does: only a link that was not there before is the tunnel's.
  Response start_and_link(const HelperProcess& helper) {
    Response r = start(helper);
    if (!r.ok) return r;
    add_tunnel_link();
    EXPECT_TRUE(eventually([&] { return dns_of(helper) == "set"; })) << helper.stderr_text();
    r.dns = dns_of(helper);
    return r;
  }

  Response ask(const HelperProcess& helper, const Request& request) {
    auto out = testsupport::run_as(*user_, [&] {
      auto r = unix_helper::rpc(request, {helper.socket_path()});
      return r ? protocol::encode(*r) : "E" + r.error();
    });
    auto r = protocol::decode_response(out.output);
    EXPECT_TRUE(r) << out.output;
    return r ? *r : Response::failure(out.output);
  }
  Response start(const HelperProcess& helper) {
    return ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}});
  }
  std::string dns_of(const HelperProcess& helper) { return ask(helper, Request{protocol::Status{}}).dns.value_or("<absent>"); }

  // A private system bus and systemd-resolved on it, in this test's /run.
  void start_resolved() {
    ASSERT_FALSE(resolved_root().empty()) << "KIVO_RESOLVED_ROOT is not set (tests/suites/helper-dns.sh sets it)";
    testsupport::write_file(tmp_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>)" + std::string(kBusAddress) + R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
)");
    fs::remove("/run/dbus/system_bus_socket");
    bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + tmp_ + "/bus.conf", "--nofork"}, tmp_ + "/bus.log");
    ASSERT_TRUE(eventually([] { return fs::exists("/run/dbus/system_bus_socket"); })) << testsupport::read_file(tmp_ + "/bus.log");
    run_resolved();
  }
  void run_resolved() {
    resolved_ = spawn({resolved_root() + "/lib/systemd/systemd-resolved"}, tmp_ + "/resolved.log");
    // A machine busy with other test runs has been seen to take more than 8 s here.
    ASSERT_TRUE(eventually([] { return output_of({"busctl", "--system", "status", "org.freedesktop.resolve1"}).find("PID=") != std::string::npos; },
                           30s))
        << testsupport::read_file(tmp_ + "/resolved.log");
  }
  std::string resolvectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{resolved_root() + "/usr/bin/resolvectl", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return output_of(argv);
  }
  // What a network manager sets on a link (its scopes follow its addresses, which come and go).
  std::string link_settings(const std::string& link) {
    std::string all;
    for (const char* what : {"dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls"})
      all += resolvectl({what, link});
    return all;
  }
  bool tunnel_link_set() {
    return resolvectl({"dns", "tun0"}).find("172.19.0.2") != std::string::npos &&
           resolvectl({"domain", "tun0"}).find("~.") != std::string::npos &&
           resolvectl({"default-route", "tun0"}).find("yes") != std::string::npos;
  }

  // The system's resolver (resolv.conf bound over for the test) becomes one that takes every
  // question and answers none; silent_ is its socket, where questions are seen to arrive.
  void silent_resolver() {
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent_, 0) << std::strerror(errno);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    testsupport::write_file(tmp_ + "/silent-resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_TRUE(sh("mount --bind " + tmp_ + "/silent-resolv.conf /etc/resolv.conf"));
    resolv_conf_bound_ = true;
  }
  void end_silent_resolver() {
    if (resolv_conf_bound_) sh("umount /etc/resolv.conf");
    resolv_conf_bound_ = false;
    if (silent_ >= 0) close(silent_);
    silent_ = -1;
  }

  const testsupport::TestUser* user_ = nullptr;
  testsupport::TrustedDir trusted_;
  std::string dir_, stub_, tmp_, resolv_conf_, state_dir_;
  pid_t bus_ = -1, resolved_ = -1;
  int silent_ = -1;
  bool resolv_conf_bound_ = false;
};

TEST_F(HelperDns, ResolvedGetsTheTunnelLinkOnlyKeptSetWhileConnected) {
  start_resolved();
  // The "physical" link as its network manager set it.
  ASSERT_EQ(resolvectl({"dns", "eth0", "10.9.0.1"}), "");
  ASSERT_EQ(resolvectl({"domain", "eth0", "home.lan"}), "");
  const std::string physical = link_settings("eth0");
  ASSERT_NE(physical.find("10.9.0.1"), std::string::npos) << physical;
  testsupport::write_file(resolv_conf_, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  HelperProcess helper(helper_env({{"DBUS_SYSTEM_BUS_ADDRESS", kBusAddress}}));

  // sing-box has not brought its link up yet: the helper waits for it.
  Response r = start(helper);
  ASSERT_TRUE(r.ok) << protocol::encode(r);
  EXPECT_EQ(r.dns, "pending");
  add_tunnel_link();
  EXPECT_TRUE(eventually([&] { return dns_of(helper) == "set"; })) << helper.stderr_text();
  EXPECT_TRUE(tunnel_link_set()) << resolvectl({"status", "tun0"});

  // Something removes the settings, then resolved itself restarts: both are set again.
  ASSERT_EQ(resolvectl({"revert", "tun0"}), "");
  EXPECT_TRUE(eventually([&] { return tunnel_link_set(); })) << helper.stderr_text();
  EXPECT_TRUE(helper.wait_for_stderr("DNS settings were removed; set again on tun0 through systemd-resolved", 2s))
      << helper.stderr_text();
  end(resolved_);
  run_resolved();
  // resolved keeps link settings across its restarts; a check that ran while it was away reported
  // the failure, the next one sets it again.
  EXPECT_TRUE(eventually([&] { return tunnel_link_set() && dns_of(helper) == "set"; })) << helper.stderr_text();
  EXPECT_EQ(link_settings("eth0"), physical) << "the physical link is never touched";

  // Disconnect: the settings go with the session, even while its link is still there; then the
  // link goes.
  EXPECT_TRUE(ask(helper, Request{protocol::Stop{}}).ok);
  EXPECT_FALSE(tunnel_link_set()) << resolvectl({"status", "tun0"});
  remove_tunnel_link();
  EXPECT_EQ(dns_of(helper), "unset");
  EXPECT_EQ(link_settings("eth0"), physical);
  EXPECT_FALSE(fs::exists(resolv_conf_ + ".kivo-tmp"));
  EXPECT_EQ(testsupport::read_file(resolv_conf_), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
}

// Without resolved or resolvconf: the file is replaced, and comes back however the session ends.
TEST_F(HelperDns, ResolvConfComesBackHoweverTheSessionEnds) {
  const std::string original = "nameserver 192.0.2.53\nsearch kivo.test\n";
  const std::string someone_elses = "nameserver 198.51.100.99\n";
  enum class End { StopRequest, SingBoxKilled, HelperKilledThenRestarted, HelperKilledSessionGoesOn, ChangedMeanwhileThenStop };
  struct Case {
    const char* name;
    End how;
    std::string after;
  } cases[] = {
      {"disconnect", End::StopRequest, original},
      {"sing-box killed: its link goes", End::SingBoxKilled, original},
      {"helper killed, restored at its next start", End::HelperKilledThenRestarted, original},
      {"helper killed, sing-box goes on: kept by the next helper until the stop", End::HelperKilledSessionGoesOn, original},
      {"someone else's file stays", End::ChangedMeanwhileThenStop, someone_elses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(resolv_conf_, original);
    auto helper = std::make_unique<HelperProcess>(helper_env());
    Response r = start_and_link(*helper);
    ASSERT_TRUE(r.ok) << protocol::encode(r);
    EXPECT_EQ(testsupport::read_file(resolv_conf_), kTunnelText);
    switch (c.how) {
      case End::StopRequest: EXPECT_TRUE(ask(*helper, Request{protocol::Stop{}}).ok); break;
      case End::SingBoxKilled:
        kill(static_cast<pid_t>(*r.pid), SIGKILL);
        remove_tunnel_link();
        EXPECT_TRUE(eventually([&] { return dns_of(*helper) == "unset"; })) << helper->stderr_text();
        break;
      case End::HelperKilledThenRestarted:
        kill(helper->pid(), SIGKILL);
        kill(static_cast<pid_t>(*r.pid), SIGKILL);
        helper->stop();
        remove_tunnel_link();
        EXPECT_EQ(testsupport::read_file(resolv_conf_), kTunnelText) << "nobody restored it yet";
        helper = std::make_unique<HelperProcess>(helper_env());
        EXPECT_NE(helper->stderr_text().find("restored from the copy an earlier run saved"), std::string::npos)
            << helper->stderr_text();
        break;
      case End::HelperKilledSessionGoesOn:
        helper->kill_helper_only();
        helper = std::make_unique<HelperProcess>(helper_env());
        EXPECT_TRUE(helper->wait_for_stderr("took back the session", 5s)) << helper->stderr_text();
        EXPECT_EQ(dns_of(*helper), "set") << helper->stderr_text();
        EXPECT_EQ(testsupport::read_file(resolv_conf_), kTunnelText) << "still the tunnel's";
        EXPECT_EQ(helper->stderr_text().find("restored"), std::string::npos) << helper->stderr_text();
        EXPECT_TRUE(ask(*helper, Request{protocol::Stop{}}).ok);
        EXPECT_FALSE(testsupport::process_alive(static_cast<pid_t>(*r.pid))) << "the stop ended the sing-box taken back";
        break;
      case End::ChangedMeanwhileThenStop:
        // Written after the helper's last check and before the stop: the stop finds it changed.
        testsupport::write_file(resolv_conf_, someone_elses);
        EXPECT_TRUE(ask(*helper, Request{protocol::Stop{}}).ok);
        break;
    }
    remove_tunnel_link();
    EXPECT_EQ(testsupport::read_file(resolv_conf_), c.after);
    EXPECT_FALSE(fs::exists(state_dir_ + "/resolv.conf.ours")) << "the saved copy is gone once decided";
    EXPECT_EQ(dns_of(*helper), "unset");
  }
}

TEST_F(HelperDns, ResolvConfOverwrittenWhileConnectedIsSetAgain) {
  testsupport::write_file(resolv_conf_, "nameserver 192.0.2.53\n");
  HelperProcess helper(helper_env());
  ASSERT_TRUE(start_and_link(helper).ok);
  // A network manager writes its own file while connected: the tunnel's comes back, and theirs is
  // the one a disconnect gives back.
  testsupport::write_file(resolv_conf_, "nameserver 192.0.2.54\n");
  EXPECT_TRUE(eventually([&] { return testsupport::read_file(resolv_conf_) == kTunnelText; }));
  EXPECT_TRUE(helper.wait_for_stderr("DNS settings were removed; set again on tun0 through resolv.conf", 2s))
      << helper.stderr_text();
  EXPECT_TRUE(ask(helper, Request{protocol::Stop{}}).ok);
  EXPECT_EQ(testsupport::read_file(resolv_conf_), "nameserver 192.0.2.54\n");
}

TEST_F(HelperDns, AConfigurationNamingAnotherLinksAddressChangesNothing) {
  // eth0's own address as the "tunnel" address: eth0 is no tunnel device, so it is never chosen.
  testsupport::write_file(dir_ + "/sing-box.json", R"({"inbounds":[{"type":"tun","address":["10.9.0.2/24"]}]})",
                          user_->uid, user_->gid, 0600);
  testsupport::write_file(resolv_conf_, "nameserver 192.0.2.53\n");
  HelperProcess helper(helper_env());
  Response r = start(helper);
  ASSERT_TRUE(r.ok) << protocol::encode(r);
  EXPECT_EQ(r.dns, "pending");
  EXPECT_EQ(dns_of(helper), "pending");
  EXPECT_EQ(testsupport::read_file(resolv_conf_), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(state_dir_ + "/resolv.conf.saved"));
  // The checks go on, and the link they take is the TUN device sing-box brings up with that
  // address: every setting is logged, and the first names it, never eth0.
  ASSERT_TRUE(sh("ip tuntap add dev tun0 mode tun && ip addr add 10.9.0.2/24 dev tun0 && ip link set tun0 up"));
  ASSERT_TRUE(helper.wait_for_stderr("dns: set on ", 5s)) << helper.stderr_text();
  EXPECT_EQ(first_setting(helper), "dns: set on tun0 through resolv.conf");
  EXPECT_TRUE(ask(helper, Request{protocol::Stop{}}).ok);
  EXPECT_EQ(testsupport::read_file(resolv_conf_), "nameserver 192.0.2.53\n");
}

TEST_F(HelperDns, ResolvconfGetsTheTunnelLinksRecordAndLosesIt) {
  // A resolvconf stand-in that records each call and what it was fed.
  fs::create_directories(tmp_ + "/bin");
  const std::string calls = tmp_ + "/resolvconf.calls";
  testsupport::write_file(tmp_ + "/bin/resolvconf",
                          "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$(cat)\" >> " + calls + "\n", 0, 0, 0755);
  testsupport::write_file(resolv_conf_, "nameserver 192.0.2.53\n");
  // Another VPN's link already holds the address the configuration names: it is never the
  // tunnel's, however long it waits for sing-box's own.
  ASSERT_TRUE(sh("ip tuntap add dev corpvpn0 mode tun && ip addr add 172.19.0.1/30 dev corpvpn0 && ip link set corpvpn0 up"));
  const testsupport::Env env = helper_env({{"PATH", tmp_ + "/bin:" + std::getenv("PATH")}});
  auto helper = std::make_unique<HelperProcess>(env);
  Response r = start(*helper);
  EXPECT_EQ(r.dns, "pending") << helper->stderr_text();
  EXPECT_EQ(dns_of(*helper), "pending");
  EXPECT_FALSE(fs::exists(calls)) << testsupport::read_file(calls);
  // The link sing-box brings up is the one the checks take: the first setting and the only
  // record name it.
  add_tunnel_link();
  EXPECT_TRUE(eventually([&] { return dns_of(*helper) == "set"; })) << helper->stderr_text();
  EXPECT_EQ(first_setting(*helper), "dns: set on tun0 through resolvconf");
  EXPECT_EQ(testsupport::read_file(calls), "-a tun0 -m 0 -x|nameserver 172.19.0.2\n");
  EXPECT_TRUE(ask(*helper, Request{protocol::Stop{}}).ok);
  EXPECT_EQ(testsupport::read_file(calls), "-a tun0 -m 0 -x|nameserver 172.19.0.2\n-d tun0 -f|\n");
  sh("ip link del corpvpn0");
  remove_tunnel_link();

  // A crash leaves the record; the next start removes it.
  fs::remove(calls);
  r = start_and_link(*helper);
  kill(helper->pid(), SIGKILL);
  kill(static_cast<pid_t>(*r.pid), SIGKILL);
  helper->stop();
  helper = std::make_unique<HelperProcess>(env);
  EXPECT_EQ(testsupport::read_file(calls), "-a tun0 -m 0 -x|nameserver 172.19.0.2\n-d tun0 -f|\n");
  EXPECT_EQ(testsupport::read_file(resolv_conf_), "nameserver 192.0.2.53\n") << "resolvconf's file is not the helper's";
}

// Replaces a record as logind does, by a rename from a hidden file (what sd-login's monitor sees;
// a file written in place wakes nobody, and sd-login lists no hidden file as a seat or a user).
void put_record(const std::string& folder, const std::string& name, const std::string& text) {
  testsupport::write_file(folder + "/.#" + name, text);
  fs::rename(folder + "/.#" + name, folder + "/" + name);
}

// logind's records as sd-login reads them, in this test's private /run: who is logged in, and who
// has the seat.
void logins(const std::vector<uid_t>& logged_in, std::optional<uid_t> at_the_seat) {
  fs::create_directories("/run/systemd/users");
  fs::create_directories("/run/systemd/sessions");
  fs::create_directories("/run/systemd/seats");
  for (const auto& e : fs::directory_iterator("/run/systemd/users")) fs::remove(e.path());
  for (uid_t uid : logged_in) {
    const std::string session = "c" + std::to_string(uid);
    put_record("/run/systemd/users", std::to_string(uid), "STATE=online\nSESSIONS=" + session + "\nONLINE_SESSIONS=" + session + "\n");
  }
  put_record("/run/systemd/seats", "seat0",
             at_the_seat ? "ACTIVE=c" + std::to_string(*at_the_seat) + "\nACTIVE_UID=" + std::to_string(*at_the_seat) + "\n"
                         : std::string("ACTIVE=\n"));
}

// The helper judging the logins, as seen from the records it reads: in this test's private /run
// nothing else reads them while no request is under way.
class LoginReads {
 public:
  LoginReads() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const char* folder : {"/run/systemd/users", "/run/systemd/seats"})
      if (fd_ < 0 || inotify_add_watch(fd_, folder, IN_CLOSE_NOWRITE) < 0) throw std::runtime_error("inotify on " + std::string(folder));
  }
  ~LoginReads() { close(fd_); }
  LoginReads(const LoginReads&) = delete;
  LoginReads& operator=(const LoginReads&) = delete;
  void forget() {
    alignas(inotify_event) char buf[4096];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }
  // True once the record `name` (a uid, or a seat) has been read within `limit`.
  bool read_of(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      alignas(inotify_event) char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

// A session whose owner logged out while another user took the seat ends, with its block; while
// nobody else has the seat it stands (a block at boot before anyone logs in).
TEST_F(HelperDns, ASessionEndsWhenItsOwnerLeftTheSeatToAnotherUser) {
  const uid_t owner = user_->uid;
  const uid_t next = owner + 1;
  logins({owner}, owner);
  testsupport::write_file(resolv_conf_, "nameserver 192.0.2.53\n");
  HelperProcess helper(helper_env());
  Response r = ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log", protocol::KillSwitch{false}}});
  ASSERT_TRUE(r.ok && r.pid) << protocol::encode(r);
  auto table = [] { return sh("nft list table inet kivo_guard >/dev/null 2>&1"); };
  ASSERT_TRUE(table());

  // Each change is judged by the helper's one watch thread: once it reads the records of the next
  // change, the judgement of the one before has ended, and whatever it decided is in the helper's
  // state before the status asked next. The owner's record exists only from the second change on.
  LoginReads reads;
  const std::string owners_record = std::to_string(owner);
  reads.forget();
  logins({}, std::nullopt);  // logged out, nobody at the seat yet
  ASSERT_TRUE(reads.read_of("seat0", 5s)) << "the helper did not judge the logout";
  reads.forget();
  logins({owner, next}, next);  // someone else at the seat, while the owner still has a session
  ASSERT_TRUE(reads.read_of(owners_record, 5s)) << "the helper did not judge the second login";
  EXPECT_EQ(ask(helper, Request{protocol::Status{}}).pid, r.pid) << "nobody else had the seat: it stands";
  reads.forget();
  put_record("/run/systemd/seats", "seat0", "ACTIVE=c" + std::to_string(next) + "\nACTIVE_UID=" + std::to_string(next) + "\n");
  ASSERT_TRUE(reads.read_of(owners_record, 5s)) << "the helper did not judge the seat again";
  EXPECT_EQ(ask(helper, Request{protocol::Status{}}).pid, r.pid) << "the owner still has a login session";
  EXPECT_TRUE(testsupport::process_alive(static_cast<pid_t>(*r.pid)));

  logins({next}, next);
  EXPECT_TRUE(eventually([&] { return !testsupport::process_alive(static_cast<pid_t>(*r.pid)); })) << helper.stderr_text();
  EXPECT_TRUE(eventually([&] { return !table(); })) << "the block went with it";
  EXPECT_TRUE(helper.wait_for_stderr("has no login session left and another user has the seat", 2s)) << helper.stderr_text();
  EXPECT_EQ(ask(helper, Request{protocol::Status{}}).kill_switch.value_or("?"), "off");
  fs::remove_all("/run/systemd/users");
  fs::remove_all("/run/systemd/seats");
  fs::remove_all("/run/systemd/sessions");
}

// The kill switch's server names are looked up outside every lock, all at once and within one
// deadline: a resolver that never answers holds up neither status nor root's stop, and the start
// itself is refused (it fails closed) within the deadline, not after a lookup timeout per name.
TEST_F(HelperDns, SlowServerNameLookupsHoldUpNoOne) {
  ASSERT_NO_FATAL_FAILURE(silent_resolver());
  std::string outbounds;
  for (int i = 1; i <= 8; ++i)
    outbounds += R"(,{"type":"shadowsocks","tag":"p)" + std::to_string(i) + R"(","server":"s)" + std::to_string(i) +
                 R"(.vpn.example","server_port":8388,"method":"2022-blake3-aes-128-gcm","password":"a:b"})";
  testsupport::write_file(dir_ + "/sing-box.json",
                          R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],"outbounds":[{"type":"direct","tag":"d"})" +
                              outbounds + "]}",
                          user_->uid, user_->gid, 0600);
  HelperProcess helper(helper_env());
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto started = std::async(std::launch::async, [&] {
    return ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log", protocol::KillSwitch{false}}});
  });
  pollfd question{silent_, POLLIN, 0};
  ASSERT_EQ(poll(&question, 1, 4000), 1) << "no look-up reached the silent resolver";
  auto t1 = Clock::now();
  Response status = ask(helper, Request{protocol::Status{}});
  EXPECT_TRUE(status.ok) << protocol::encode(status);
  EXPECT_LT(Clock::now() - t1, 2s) << "status waited behind the lookups";
  t1 = Clock::now();
  EXPECT_EQ(testsupport::raw_exchange(helper.socket_path(), "{\"cmd\":\"stop\"}\n", 5s), "{\"ok\":true}\n");
  EXPECT_LT(Clock::now() - t1, 2s) << "root's stop waited behind the lookups";
  Response r = started.get();
  EXPECT_EQ(r.error.value_or(""), "Kill switch could not be set up: cannot resolve the VPN server s1.vpn.example; not connected");
  EXPECT_FALSE(r.pid.has_value());
  EXPECT_LT(Clock::now() - t0, 9s) << "one deadline for all eight names";
}

// Another account in the group kivo, made with the test user before the namespaces (their
// /etc/passwd is a copy taken then).
const testsupport::TestUser& second_user() {
  static const testsupport::TestUser user = testsupport::extra_user("second");
  return user;
}

// A start held in one of its slow steps, by the test user, with the kill switch: another user's
// status and root's stop are answered within a bound meanwhile, and once the start is answered
// nothing of it is left: no sing-box, no table, the DNS and the records as before. The start
// itself says why it failed, or that the stop overtook it.
TEST_F(HelperDns, AStopDuringAHeldStartIsAnsweredAndLeavesNothingBehind) {
  const std::string before = "nameserver 192.0.2.53\n";
  const std::string config = testsupport::read_file(dir_ + "/sing-box.json");
  const std::string mount = dir_ + "/stalls";
  pid_t fs_pid = -1;
  // Each hold is set up before the start and is waited for (true once the start is held there).
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::function<bool(const HelperProcess&)> held;
    std::string answer;
    std::function<void()> tear_down;
  } cases[] = {
      {"sing-box's child stopped (SIGSTOP) before its exec",
       [&] {
         // The child opens the log in a FUSE mount that never answers; stopped there, the mount
         // goes, and it stops before it can report or exec.
         ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directory(mount) ? "" : "not made"; }).output, "");
         const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/helper/hanging_fs.py";
         fs_pid = spawn({"/usr/bin/python3", script, mount}, tmp_ + "/fuse.log");
         ASSERT_TRUE(eventually([&] { return sh("mountpoint -q " + mount); }))
             << "the FUSE file system did not come up (python3-fusepy, /dev/fuse): " << testsupport::read_file(tmp_ + "/fuse.log");
       },
       [&](const HelperProcess& helper) {
         // The spawn's child, as the user, waiting for the file system.
         auto children = servicetest::children_of(helper.pid());
         if (children.size() != 1 || servicetest::proc_status(children[0], "Uid").rfind(std::to_string(user_->uid), 0) != 0 ||
             testsupport::read_file("/proc/" + std::to_string(children[0]) + "/wchan").find("request_wait_answer") == std::string::npos)
           return false;
         kill(children[0], SIGSTOP);
         kill(fs_pid, SIGKILL);
         waitpid(fs_pid, nullptr, 0);
         fs_pid = -1;
         return eventually([&] { return servicetest::proc_status(children[0], "State").starts_with("T"); }, 2s);
       },
       "spawn sing-box: it did not start within 5 s",
       [&] {
         end(fs_pid);
         sh("umount -l " + mount);
         fs::remove(mount);
       }},
      {"server names behind a resolver that never answers",
       [&] {
         ASSERT_NO_FATAL_FAILURE(silent_resolver());
         testsupport::write_file(dir_ + "/sing-box.json",
                                 R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}],"outbounds":[{"type":"shadowsocks",)"
                                 R"("tag":"p","server":"s.vpn.example","server_port":8388,"method":"2022-blake3-aes-128-gcm","password":"a:b"}]})",
                                 user_->uid, user_->gid, 0600);
       },
       [&](const HelperProcess&) {
         // A question has reached the resolver: the look-up is under way.
         pollfd question{silent_, POLLIN, 0};
         return poll(&question, 1, 0) == 1;
       },
       "Kill switch could not be set up: cannot resolve the VPN server s.vpn.example; not connected",
       [&] {
         end_silent_resolver();
         testsupport::write_file(dir_ + "/sing-box.json", config, user_->uid, user_->gid, 0600);
       }},
      {"sing-box started, within its first moments",
       [] {},
       [&](const HelperProcess& helper) {
         for (pid_t child : servicetest::children_of(helper.pid()))
           if (auto argv = servicetest::proc_cmdline(child); !argv.empty() && argv[0] == fs::canonical(stub_).string()) return true;
         return false;
       },
       "the VPN session was stopped while it was starting",
       [] {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(resolv_conf_, before);
    HelperProcess helper(helper_env());
    c.set_up();
    if (HasFatalFailure()) return;
    const std::string log = c.name.starts_with("sing-box's child") ? mount + "/sing-box.log" : dir_ + "/sing-box.log";
    auto started = std::async(std::launch::async, [&] {
      return ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", log, protocol::KillSwitch{false}}});
    });
    const bool held = eventually([&] { return c.held(helper); }, 4s);
    EXPECT_TRUE(held) << "the start was not held where the case holds it";

    using Clock = std::chrono::steady_clock;
    auto t = Clock::now();
    auto theirs = testsupport::run_as_ids(second_user().uid, second_user().gid, [&] {
      auto r = unix_helper::rpc(Request{protocol::Status{}}, {helper.socket_path()});
      return r ? protocol::encode(*r) : "E" + r.error();
    });
    auto seen = protocol::decode_response(theirs.output);
    EXPECT_TRUE(seen && seen->ok && !seen->pid && seen->kill_switch.value_or("off") == "off") << theirs.output;
    EXPECT_LT(Clock::now() - t, 1s) << "another user's status waited for the start";
    t = Clock::now();
    EXPECT_EQ(testsupport::raw_exchange(helper.socket_path(), "{\"cmd\":\"stop\"}\n", 15s), "{\"ok\":true}\n");
    EXPECT_LT(Clock::now() - t, 2s) << "root's stop waited for the start";

    Response r = started.get();
    EXPECT_EQ(r.error.value_or("<ok>"), c.answer) << protocol::encode(r);
    EXPECT_FALSE(r.pid.has_value());
    EXPECT_TRUE(eventually([&] { return servicetest::children_of(helper.pid()).empty(); }))
        << "a child of the start is left running";
    EXPECT_FALSE(sh("nft list table inet kivo_guard >/dev/null 2>&1")) << "the start's table is left";
    EXPECT_EQ(testsupport::read_file(resolv_conf_), before);
    EXPECT_FALSE(fs::exists(state_dir_ + "/session.json"));
    EXPECT_FALSE(fs::exists(state_dir_ + "/kill-switch.json"));
    EXPECT_EQ(protocol::encode(ask(helper, Request{protocol::Status{}})), R"({"ok":true,"dns":"unset","kill_switch":"off"})");
    c.tear_down();
    // The helper goes on as before: a start, and its stop.
    Response again = ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log", protocol::KillSwitch{false}}});
    EXPECT_TRUE(again.ok && again.pid) << protocol::encode(again) << helper.stderr_text();
    EXPECT_TRUE(ask(helper, Request{protocol::Stop{}}).ok);
    EXPECT_FALSE(sh("nft list table inet kivo_guard >/dev/null 2>&1"));
  }
}

}  // namespace
}  // namespace kivo

// The whole test runs in network and mount namespaces of its own, made before any thread starts.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::fputs("helper_dns_tests: needs root (namespaces, the helper)\n", stderr);
    return 1;
  }
  kivo::testsupport::test_user();  // made, if need be, while /etc/passwd is the real one
  kivo::second_user();
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("helper_dns_tests: namespaces");
    return 1;
  }
  // resolved drops to its own user; it exists only in this mount namespace's /etc/passwd.
  char dir[] = "/tmp/kivo-dns-etc.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  for (const char* db : {"passwd", "group"}) {
    std::string copy = std::string(dir) + "/" + db;
    std::string text = kivo::testsupport::read_file(std::string("/etc/") + db);
    text += std::string(db) == "passwd" ? "systemd-resolve:x:64953:64953::/:/usr/sbin/nologin\n" : "systemd-resolve:x:64953:\n";
    kivo::testsupport::write_file(copy, text);
    if (mount(copy.c_str(), (std::string("/etc/") + db).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror("helper_dns_tests: bind /etc");
      return 1;
    }
  }
  std::filesystem::create_directories("/run/dbus");
  std::filesystem::create_directories("/run/systemd");
  if (!kivo::sh("ip link set lo up && ip link add eth0 type veth peer name eth0p && ip addr add 10.9.0.2/24 dev eth0 && "
                "ip link set eth0p up && ip link set eth0 up")) {
    std::fputs("helper_dns_tests: could not make the links\n", stderr);
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir);
  return rc;
}
