// The real kivo-vpn-helper keeps to its job: whose session, who may use it, which configuration and
// which bytes run, and what a flood of connections costs.
#include <spawn.h>
#include <sys/wait.h>

#include "core/process.h"
#include "helper_service_fixture.h"

extern char** environ;

namespace kivo::servicetest {
namespace {

TEST_F(HelperService, PathsAreResolvedWithTheUsersRights) {
  HelperProcess helper;
  user_files();
  // Inside a folder only root may read, a present and an absent path read alike.
  const std::string hidden = "/var/tmp/kivo-private-" + std::to_string(getpid());
  fs::create_directories(hidden + "/present");
  testsupport::write_file(hidden + "/present/sing-box.json", kTunConfig);
  testsupport::write_file(hidden + "/present/sing-box", "");
  chmod(hidden.c_str(), 0700);
  const std::string config = dir_ + "/sing-box.json", log = dir_ + "/sing-box.log";
  for (const char* sub : {"/present", "/absent"}) {
    const std::string folder = hidden + sub;
    EXPECT_EQ(start(helper, stub_, folder + "/sing-box.json", log),
              Response::failure("canonicalize " + folder + ": Permission denied"));
    EXPECT_EQ(start(helper, stub_, config, folder + "/sing-box.log"),
              Response::failure("canonicalize " + folder + ": Permission denied"));
    EXPECT_EQ(start(helper, folder + "/sing-box", config, log),
              Response::failure("canonicalize " + folder + "/sing-box: Permission denied"));
  }
  fs::remove_all(hidden);
}

// Runs the helper's own `--stop` as root against `helper`; gives its exit status.
int stop_from_command_line(const HelperProcess& helper) {
  std::string cmd = "KIVO_HELPER_SOCKET='" + helper.socket_path() + "' " + testsupport::helper_binary() + " --stop >/dev/null";
  return testsupport::run_command({"sh", "-c", cmd});
}

TEST_F(HelperService, ASessionBelongsToTheUserWhoStartedIt) {
  HelperProcess helper;
  user_files();
  auto other = testsupport::extra_user("second");
  const std::pair<uid_t, gid_t> ids{other.uid, other.gid};
  Response mine = start(helper);
  ASSERT_TRUE(mine.ok && mine.pid) << protocol::encode(mine);

  // Another user, allowed to use the helper, neither sees, stops nor replaces it.
  auto seen = ask(helper, Request{protocol::Status{}}, ids);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, Response::success());
  for (const Request& request : {Request{protocol::Stop{}}, Request{protocol::Start{stub_, dir_ + "/sing-box.json",
                                                                                   dir_ + "/sing-box.log"}}}) {
    auto r = ask(helper, request, ids);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Response::failure("another user's VPN session is running")) << protocol::encode(request);
  }
  EXPECT_TRUE(testsupport::process_alive(static_cast<pid_t>(*mine.pid)));
  EXPECT_EQ(status(helper), *mine.pid) << "the owner still sees it";

  // Root ends it from the command line.
  EXPECT_EQ(stop_from_command_line(helper), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*mine.pid)));
  EXPECT_EQ(status(helper), std::nullopt);
}

TEST_F(HelperService, AnAccountOutsideTheGroupMayOnlyPing) {
  HelperProcess helper;
  user_files();
  auto outsider = testsupport::extra_user("outsider");
  ASSERT_EQ(testsupport::run_command({"gpasswd", "-d", outsider.name, "kivo"}), 0) << "the outsider was not taken out of kivo";
  const std::pair<uid_t, gid_t> ids{outsider.uid, outsider.gid};
  auto pong = ask(helper, Request{protocol::Ping{}}, ids);
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, Response::success()) << "the interface tells \"not installed\" from \"not allowed\"";
  const std::string refusal = outsider.name + " may not use the VPN helper: not at this machine and not in the group kivo "
                              "(fix: sudo adduser " + outsider.name + " kivo)";
  for (const Request& request : {Request{protocol::Status{}}, Request{protocol::Stop{}},
                                 Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}}}) {
    auto r = ask(helper, request, ids);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Response::failure(refusal)) << protocol::encode(request);
  }
  // Joining takes effect at the next request, without a new login.
  testsupport::join_access_group(outsider.name);
  auto now = ask(helper, Request{protocol::Status{}}, ids);
  ASSERT_TRUE(now) << now.error();
  EXPECT_TRUE(now->ok && !now->pid && !now->error) << protocol::encode(*now);
  EXPECT_EQ(testsupport::run_command({"gpasswd", "-d", outsider.name, "kivo"}), 0);
}

// The owner of a session may always see and end it, though no longer allowed to use the helper
// (a second login at the seat leaves the first inactive): ending one's own tunnel harms no one.
// Starting asks for the right again.
TEST_F(HelperService, AnOwnerWhoLostAccessMayStillSeeAndEndTheirSession) {
  HelperProcess helper;
  user_files();
  Response r = start(helper);
  ASSERT_TRUE(r.ok && r.pid) << protocol::encode(r);
  ASSERT_EQ(testsupport::run_command({"gpasswd", "-d", user_->name, "kivo"}), 0);
  EXPECT_EQ(status(helper), *r.pid);
  auto again = ask(helper, Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}});
  testsupport::join_access_group(user_->name);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->error.value_or(""), user_->name + " may not use the VPN helper: not at this machine and not in the group kivo "
                                                     "(fix: sudo adduser " + user_->name + " kivo)");
  ASSERT_EQ(testsupport::run_command({"gpasswd", "-d", user_->name, "kivo"}), 0);
  auto stopped = ask(helper, Request{protocol::Stop{}});
  testsupport::join_access_group(user_->name);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Response::success());
  EXPECT_FALSE(testsupport::process_alive(static_cast<pid_t>(*r.pid)));
}

TEST_F(HelperService, ConfigurationsOutsideTheAllowlistAreRefusedByMember) {
  HelperProcess helper;
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"{\"inbounds\":[{\"type\":\"tun\"}] // sing-box would read past this\n}",
       "configuration is not valid JSON: line 1, column 30: syntax error while parsing object - invalid literal; last "
       "read: '\"tun\"}] /'; expected '}'"},
      {R"({"route":{"rule_set":[{"type":"local","tag":"x","format":"binary","path":"$HOME/.ssh/id_ed25519"}]}})",
       "configuration value not allowed: route.rule_set[0].path: \"$HOME/.ssh/id_ed25519\" is not a plain path"},
      {R"({"inbounds":[{"type":"tun","masquerade":"/"}]})", "configuration member not allowed: inbounds[0].masquerade"},
  };
  for (const auto& c : cases) {
    user_files(c.config);
    Response r = start(helper);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.value_or(""), c.want) << c.config;
  }
  EXPECT_EQ(status(helper), std::nullopt);
}

TEST_F(HelperService, AReloadReadsTheCheckedBytesAgainNotTheUsersFile) {
  HelperProcess helper;
  user_files();
  Response r = start(helper);
  ASSERT_TRUE(r.ok && r.pid) << protocol::encode(r);
  // The user rewrites the file with what the check would refuse, and asks sing-box to reload.
  const std::string rewritten = R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"tor","executable_path":"/bin/sh"}]})";
  testsupport::write_file(dir_ + "/sing-box.json", rewritten, user_->uid, user_->gid, 0600);
  auto sent = testsupport::run_as(*user_, [&] { return kill(static_cast<pid_t>(*r.pid), SIGHUP) == 0 ? "" : "kill failed"; });
  EXPECT_EQ(sent.output, "");
  const std::string want = "stand-in: reloaded " + std::to_string(std::string(kTunConfig).size()) + " bytes";
  std::string log;
  for (int i = 0; i < 200 && log.find("reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = testsupport::read_file(dir_ + "/sing-box.log");
  }
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(testsupport::read_file("/proc/" + std::to_string(*r.pid) + "/fd/3"), kTunConfig);
  stop(helper);
}

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(HelperService, AFloodOfIdleConnectionsNeitherSpinsTheHelperNorShutsOutTheOwner) {
  HelperProcess helper;
  user_files();
  Response mine = start(helper);
  ASSERT_TRUE(mine.ok && mine.pid) << protocol::encode(mine);
  auto other = testsupport::extra_user("second");
  // Few descriptors, so that a flood without caps would run the helper out of them.
  ASSERT_EQ(testsupport::run_command({"prlimit", "--pid", std::to_string(helper.pid()), "--nofile=64:64"}), 0);
  // Another account holds as many connections as it can open, saying nothing, for five seconds.
  long before = cpu_ticks(helper.pid());
  Signal in_place;
  auto flood = std::async(std::launch::async, [&] {
    return testsupport::run_as_ids(other.uid, other.gid, [&] {
      std::vector<int> fds = hold_connections(helper.socket_path(), 400);
      in_place.post();
      // Held while the owner is served and the helper's CPU time is counted.
      std::this_thread::sleep_for(5s);
      return std::to_string(fds.size());
    });
  });
  // The helper accepts in order: the owner's connections come after every one of the flood's.
  ASSERT_TRUE(in_place.wait(1, 20s)) << "the flood did not connect";
  for (int i = 0; i < 3; ++i) {
    auto pong = ask(helper, Request{protocol::Ping{}});
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(*pong, Response::success());
    EXPECT_EQ(status(helper), *mine.pid);
  }
  EXPECT_EQ(flood.wait_for(0s), std::future_status::timeout) << "the owner was answered only once the flood ended";
  EXPECT_GT(std::stoi(flood.get().output), 100) << "the flood reached the helper";
  long used = cpu_ticks(helper.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks over the flood: " << used;
  stop(helper);
}

// The user controls what runs with their rights until sing-box's exec: a FUSE mount of theirs
// that never answers holds no one else up. The start fails after its deadline; status and root's
// stop are answered meanwhile.
TEST_F(HelperService, AUsersMountThatNeverAnswersHoldsUpNoOne) {
  HelperProcess helper;
  user_files();
  const std::string mount = dir_ + "/stalls";
  ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directory(mount) ? "" : "not made"; }).output, "");
  pid_t fs_pid = 0;
  const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/helper/hanging_fs.py";
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()), const_cast<char*>(mount.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&fs_pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto mounted = [&] { return testsupport::run_command({"mountpoint", "-q", mount}) == 0; };
  for (int i = 0; i < 100 && !mounted(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(mounted()) << "the FUSE file system did not come up (python3-fusepy, /dev/fuse)";

  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto started = std::async(std::launch::async, [&] { return start(helper, stub_, dir_ + "/sing-box.json", mount + "/sing-box.log"); });
  bool held = false;
  for (int i = 0; i < 80 && !(held = child_waits_on_fuse(helper.pid())); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held) << "the start's child never waited on the mount";
  auto t1 = Clock::now();
  EXPECT_EQ(status(helper), std::nullopt);
  EXPECT_LT(Clock::now() - t1, 1s) << "status waited";
  t1 = Clock::now();
  EXPECT_EQ(testsupport::raw_exchange(helper.socket_path(), "{\"cmd\":\"stop\"}\n", 15s), "{\"ok\":true}\n");
  EXPECT_LT(Clock::now() - t1, 6s) << "root's stop waited past the deadline of the start";
  Response r = started.get();
  EXPECT_EQ(r.error.value_or(""), "spawn sing-box: it did not start within 5 s");
  EXPECT_LT(Clock::now() - t0, 14s);
  EXPECT_EQ(status(helper), std::nullopt) << "nothing runs";
  // The mount goes: the children stuck in it end, and are reaped.
  kill(fs_pid, SIGKILL);
  waitpid(fs_pid, nullptr, 0);
  testsupport::run_command({"umount", "-l", mount});
  std::vector<pid_t> left = children_of(helper.pid());
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = children_of(helper.pid());
  }
  EXPECT_EQ(left, std::vector<pid_t>{}) << "children of the helper left after the mount went";
}

// Accounts that may not use the helper (no password entry here) hold every connection they can
// get: they have a pool of their own, so neither root's stop nor the owner's status is refused.
TEST_F(HelperService, AccountsThatMayOnlyPingCannotShutOutRootOrTheOwner) {
  HelperProcess helper;
  user_files();
  Response mine = start(helper);
  ASSERT_TRUE(mine.ok && mine.pid) << protocol::encode(mine);
  std::vector<std::future<testsupport::ChildOutcome>> floods;
  Signal in_place, done;
  for (uid_t uid = 61000; uid < 61008; ++uid)
    floods.push_back(std::async(std::launch::async, [&helper, &in_place, &done, uid] {
      return testsupport::run_as_ids(uid, uid, [&] {
        auto held = hold_connections(helper.socket_path(), 16);
        in_place.post();
        done.wait(1, 20s);
        return std::to_string(held.size());
      });
    }));
  // Accepted in order: the owner's and root's connections come after every one of the flood's.
  ASSERT_TRUE(in_place.wait(8, 20s)) << "the flood did not connect";
  EXPECT_EQ(status(helper), *mine.pid) << "the owner is answered during the flood";
  auto stopped = run_process({"env", std::string(protocol::kSocketEnv) + "=" + helper.socket_path(), testsupport::helper_binary(), "--stop"});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->exit_code, 0) << stopped->err;
  EXPECT_FALSE(testsupport::process_alive(static_cast<pid_t>(*mine.pid))) << "root's stop got through";
  done.post(8);
  for (auto& f : floods) EXPECT_EQ(f.get().output, "16") << "the flood connected";
  // Such an account still has its ping answered.
  auto pong = ask(helper, Request{protocol::Ping{}}, std::pair{61010u, 61010u});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, Response::success());
}

// Accounts that may use the helper share 128 connections, 16 a uid. Eight of them hold 16 each,
// saying nothing: a ninth account's connection is closed at once, unanswered (all a connection
// over the caps gets), while root's stop gets through; once they let go the ninth is answered.
TEST_F(HelperService, TheTotalCapClosesTheNextUsersConnectionButNotRoots) {
  // The silent connections stay until the holders let go, not until the helper's read deadline.
  HelperProcess helper(testsupport::Env{{"KIVO_HELPER_READ_TIMEOUT_MS", "60000"}});
  user_files();
  Response mine = start(helper);
  ASSERT_TRUE(mine.ok && mine.pid) << protocol::encode(mine);
  std::vector<TestUser> holders;
  for (int i = 0; i < 8; ++i) holders.push_back(testsupport::extra_user("cap" + std::to_string(i)));
  const TestUser ninth = testsupport::extra_user("cap8");
  auto ping_as_ninth = [&] {
    return testsupport::run_as(ninth, [&] { return testsupport::raw_exchange(helper.socket_path(), "{\"cmd\":\"ping\"}\n", 5s); })
        .output;
  };
  ASSERT_EQ(ping_as_ninth(), "{\"ok\":true}\n") << "the ninth account is answered before the caps are full";

  Signal in_place, done;
  std::vector<std::future<testsupport::ChildOutcome>> floods;
  for (const auto& holder : holders)
    floods.push_back(std::async(std::launch::async, [&helper, &in_place, &done, &holder] {
      return testsupport::run_as(holder, [&] {
        auto held = hold_connections(helper.socket_path(), 16);
        in_place.post();
        done.wait(1, 30s);
        return std::to_string(held.size());
      });
    }));
  // Accepted in order: the ninth's and root's connections come after all 128.
  ASSERT_TRUE(in_place.wait(8, 20s)) << "the holders did not connect";
  EXPECT_EQ(ping_as_ninth(), "") << "over the total cap: closed without an answer";
  EXPECT_EQ(testsupport::raw_exchange(helper.socket_path(), "{\"cmd\":\"stop\"}\n", 5s), "{\"ok\":true}\n")
      << "root's connections are not counted";
  EXPECT_FALSE(testsupport::process_alive(static_cast<pid_t>(*mine.pid))) << "root's stop ended the session";
  done.post(8);
  for (auto& f : floods) EXPECT_EQ(f.get().output, "16") << "each holder had its 16";

  // Given back as the holders' connections end.
  std::string answer;
  for (int i = 0; i < 100 && (answer = ping_as_ninth()) != "{\"ok\":true}\n"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answer, "{\"ok\":true}\n") << "the connections were not given back";
}

// The helper in a pids cgroup of the test's own (cgroup v1's pids hierarchy, or v2's), whose
// limit the test sets: no thread can be made there once it holds as many tasks as allowed.
class PidsCgroup {
 public:
  explicit PidsCgroup(pid_t pid) {
    const std::string name = "kivo-" + fs::path(testsupport::run_dir()).filename().string();
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      parent_ = "/sys/fs/cgroup/pids";
    } else if (testsupport::read_file("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      parent_ = "/sys/fs/cgroup";
      write(parent_ + "/cgroup.subtree_control", "+pids");
    } else {
      problem_ = "no pids cgroup controller (neither /sys/fs/cgroup/pids nor pids in /sys/fs/cgroup/cgroup.controllers)";
      return;
    }
    path_ = parent_ + "/" + name;
    std::error_code ec;
    fs::create_directory(path_, ec);
    if (ec || !write(path_ + "/cgroup.procs", std::to_string(pid))) problem_ = "cannot make or join " + path_;
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // Whatever is left in it (the helper, if it still runs) goes back to the parent first.
    std::istringstream procs(testsupport::read_file(path_ + "/cgroup.procs"));
    for (std::string pid; procs >> pid;) write(parent_ + "/cgroup.procs", pid);
    rmdir(path_.c_str());
  }
  const std::string& problem() const { return problem_; }
  std::string current() const {
    std::string c = testsupport::read_file(path_ + "/pids.current");
    return c.substr(0, c.find('\n'));
  }
  bool limit(const std::string& max) const { return write(path_ + "/pids.max", max); }

 private:
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string parent_, path_, problem_;
};

// When no thread can be made for a connection the client is told, and the helper goes on.
TEST_F(HelperService, WhenNoThreadCanBeMadeTheClientHearsTheHelperIsBusy) {
  HelperProcess helper;
  PidsCgroup cgroup(helper.pid());
  ASSERT_EQ(cgroup.problem(), "");
  ASSERT_TRUE(cgroup.limit(cgroup.current())) << "pids.max could not be set";
  auto busy = ask(helper, Request{protocol::Ping{}});
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(*busy, Response::failure("the helper is busy; try again"));
  ASSERT_TRUE(cgroup.limit("max"));
  auto pong = ask(helper, Request{protocol::Ping{}});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(*pong, Response::success()) << "the helper went on";
}

}  // namespace
}  // namespace kivo::servicetest
