// The application's helper client and the Linux installation script against the real
// kivo-vpn-helper: the helper runs as root, the client as the ordinary test user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/build_config.h"
#include "core/process.h"
#include "helper_client/install.h"
#include "helper_client/unix_helper.h"
#include "helper_fixture.h"
#include "session/core_prep.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testsupport::HelperProcess;
using testsupport::TestUser;
using testsupport::TrustedDir;

constexpr const char* kTunConfig = R"({"log":{"level":"debug"},"inbounds":[{"type":"tun","tag":"tun-in"}]})";

class HelperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helper as root";
    user_ = &testsupport::test_user();
    fs::remove_all(user_->home + "/.local");
    dir_ = user_->data_dir();
    stub_ = trusted_.install();
  }

  void user_files() {
    ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directories(dir_) ? "" : "exists"; }).exit_code, 0);
    testsupport::write_file(dir_ + "/sing-box.json", kTunConfig, user_->uid, user_->gid, 0600);
  }

  // vpn_helper_status as the test user, as the bridge would answer it.
  std::string status_json(const testsupport::Env& env, const std::string& installed = "/nonexistent/kivo-vpn-helper") {
    auto out = testsupport::run_as(*user_, [&] { return to_json(vpn_helper_status(installed)).dump(); }, env);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    return out.output;
  }

  // unix_helper::start as the test user: "pid N" or the error text.
  std::string start_as_user(const HelperProcess& helper) {
    return testsupport::run_as(*user_, [&] {
             auto r = unix_helper::start(stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log");
             return r ? "pid " + std::to_string(*r) : r.error();
           }, helper.client_env()).output;
  }

  const TestUser* user_ = nullptr;
  TrustedDir trusted_;
  std::string dir_;
  std::string stub_;
};

TEST_F(HelperClient, StatusWithoutHelperThenIdleThenRunning) {
  char tmpl[] = "/tmp/kivo-nohelper.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  EXPECT_EQ(status_json({{"KIVO_HELPER_SOCKET", std::string(tmpl) + "/none.sock"}}),
            R"({"installed":false,"reachable":false,"pid":null})");
  fs::remove_all(tmpl);

  HelperProcess helper;
  EXPECT_EQ(status_json(helper.client_env()), R"({"installed":false,"reachable":true,"pid":null})");

  user_files();
  const std::string started = start_as_user(helper);
  ASSERT_TRUE(started.starts_with("pid ")) << started << "\n" << helper.stderr_text();
  const std::string pid = started.substr(4);
  EXPECT_EQ(status_json(helper.client_env(), testsupport::helper_binary()),
            R"({"installed":true,"reachable":true,"pid":)" + pid + "}");

  auto stopped = testsupport::run_as(*user_, [] {
    auto r = unix_helper::stop();
    return r ? std::string("stopped") : r.error();
  }, helper.client_env());
  EXPECT_EQ(stopped.output, "stopped");
  EXPECT_FALSE(testsupport::process_alive(std::stoi(pid)));
  EXPECT_EQ(status_json(helper.client_env()), R"({"installed":false,"reachable":true,"pid":null})");
}

TEST_F(HelperClient, StartOfACoreThatDiesAtOnceGivesOneLineWithItsLog) {
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_AFTER_MS", "100"}});
  user_files();
  const std::string error = start_as_user(helper);

  std::string tail = testsupport::read_file(dir_ + "/sing-box.log");
  tail.erase(tail.find_last_not_of(" \t\r\n") + 1);
  ASSERT_GE(std::count(tail.begin(), tail.end(), '\n'), 2) << tail;  // three lines or more
  std::string joined;
  for (char c : tail) joined += c == '\n' ? std::string(" | ") : std::string(1, c);
  EXPECT_EQ(error, "sing-box exited immediately after start: " + joined);
  EXPECT_NE(error.find("stand-in: exiting as told after 100 ms"), std::string::npos) << error;
}

// The Linux installation script, run for real under a temporary prefix with a socket of its own.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installs as root";
    user_ = &testsupport::test_user();
    char tmpl[] = "/tmp/kivo-install.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    prefix_ = tmpl;
    chmod(prefix_.c_str(), 0755);
    socket_ = prefix_ + "/helper.sock";
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    (void)script({"--uninstall"});
    // A helper left running by a failed uninstall must not outlive the test.
    const std::string pid = testsupport::read_file(prefix_ + "/run/kivo-vpn-helper.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    fs::remove_all(prefix_);
  }

  ProcessOutput script(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "KIVO_HELPER_SOCKET=" + socket_, "bash",
                                     std::string(config::kSourceDir) + "/../scripts/linux/install-vpn-helper.sh",
                                     "--prefix", prefix_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv, RunOptions{.timeout = std::chrono::seconds(30)});
    return r ? *r : ProcessOutput{.err = r.error()};
  }
  ProcessOutput install() {
    return script({"--helper", testsupport::helper_binary(), "--sing-box", testsupport::stub_binary()});
  }

  std::string ping_as_user() {
    return testsupport::run_as(*user_, [] { return unix_helper::helper_reachable() ? "reachable" : "unreachable"; },
                               {{"KIVO_HELPER_SOCKET", socket_}})
        .output;
  }
  pid_t helper_pid() {
    const std::string text = testsupport::read_file(prefix_ + "/run/kivo-vpn-helper.pid");
    return text.empty() ? -1 : std::stoi(text);
  }

  const TestUser* user_ = nullptr;
  std::string prefix_;
  std::string socket_;
};

TEST_F(InstallScript, InstallsAHelperAnOrdinaryUserReachesAndUninstallRemovesIt) {
  auto installed = install();
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("started in the background"), std::string::npos) << installed.out;

  for (const char* file : {"/usr/lib/kivo/kivo-vpn-helper", "/usr/lib/kivo/sing-box"}) {
    struct stat st;
    ASSERT_EQ(stat((prefix_ + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << file;
  }
  const pid_t first = helper_pid();
  ASSERT_TRUE(testsupport::process_alive(first));
  EXPECT_EQ(ping_as_user(), "reachable");
  EXPECT_NE(testsupport::read_file(prefix_ + "/var/log/kivo-vpn-helper.log").find("listening on " + socket_),
            std::string::npos);
  auto status = testsupport::run_as(*user_, [&] {
    return to_json(vpn_helper_status(prefix_ + "/usr/lib/kivo/kivo-vpn-helper")).dump();
  }, {{"KIVO_HELPER_SOCKET", socket_}});
  EXPECT_EQ(status.output, R"({"installed":true,"reachable":true,"pid":null})");

  // The installed sing-box is what the app finds first (the shell's resource directory is
  // /usr/lib/kivo) and a place the helper runs programs from.
  const std::string data_dir = user_->data_dir();
  fs::remove_all(user_->home + "/.local");
  ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directories(data_dir) ? "" : "exists"; }).exit_code, 0);
  testsupport::write_file(data_dir + "/sing-box.json", kTunConfig, user_->uid, user_->gid, 0600);
  auto started = testsupport::run_as(*user_, [&] {
    auto bin = resolve_singbox_bin(SingboxSearch{prefix_ + "/usr/lib/kivo", config::kSourceDir, "/usr/bin:/bin"});
    if (!bin) return bin.error();
    auto pid = unix_helper::start(*bin, data_dir + "/sing-box.json", data_dir + "/sing-box.log");
    if (!pid) return bin->string() + ": " + pid.error();
    auto stopped = unix_helper::stop();
    return bin->string() + (stopped ? ": started and stopped" : ": " + stopped.error());
  }, {{"KIVO_HELPER_SOCKET", socket_}});
  EXPECT_EQ(started.output, prefix_ + "/usr/lib/kivo/sing-box: started and stopped");

  // Installing again replaces the running helper.
  auto again = install();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(helper_pid(), first);
  EXPECT_FALSE(testsupport::process_alive(first));
  EXPECT_EQ(ping_as_user(), "reachable");

  const pid_t second = helper_pid();
  auto removed = script({"--uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(testsupport::process_alive(second));
  EXPECT_EQ(ping_as_user(), "unreachable");
  for (const char* gone : {"/usr/lib/kivo", "/run/kivo-vpn-helper.pid", "/var/log/kivo-vpn-helper.log",
                           "/etc/systemd/system/kivo-vpn-helper.service", "/helper.sock"})
    EXPECT_FALSE(fs::exists(prefix_ + gone)) << gone;
}

TEST_F(InstallScript, RefusesWithoutTheBuiltProgramsAndInstallsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--helper", prefix_ + "/missing", "--sing-box", testsupport::stub_binary()}, "built helper not found: "},
           {{"--helper", testsupport::helper_binary(), "--sing-box", prefix_ + "/missing"}, "sing-box not found: "},
       }) {
    auto r = script(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(prefix_ + "/usr/lib/kivo"));
  }
}

// An installed Kivo: the package put the helper and sing-box in place; the shipped script starts
// them where they are and copies nothing, and refuses when one is missing.
TEST_F(InstallScript, ShippedStartsThePackagedFilesInPlace) {
  const std::string lib = prefix_ + "/usr/lib/kivo";
  fs::create_directories(lib);
  fs::copy_file(testsupport::helper_binary(), lib + "/kivo-vpn-helper");
  fs::permissions(lib + "/kivo-vpn-helper", fs::perms(0755));

  auto without_core = script({"--shipped"});
  EXPECT_EQ(without_core.exit_code, 1);
  EXPECT_NE(without_core.err.find("the installed sing-box is missing: " + lib + "/sing-box"), std::string::npos)
      << without_core.err;

  fs::copy_file(testsupport::stub_binary(), lib + "/sing-box");
  struct stat before;
  ASSERT_EQ(stat((lib + "/kivo-vpn-helper").c_str(), &before), 0);
  auto started = script({"--shipped"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_EQ(ping_as_user(), "reachable");
  struct stat after;
  ASSERT_EQ(stat((lib + "/kivo-vpn-helper").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the packaged helper is not replaced";
  EXPECT_TRUE(testsupport::process_alive(helper_pid()));
}

}  // namespace
}  // namespace kivo
