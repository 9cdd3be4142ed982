// The fixture of the tests against the real kivo-vpn-helper: the helper as root on a socket of its
// own, clients as the ordinary test user, the sing-box stand-in in a root-owned folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "helper_client/rpc.h"
#include "helper_fixture.h"
#include "kivo/protocol.h"

namespace kivo::servicetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using protocol::Request;
using protocol::Response;
using testsupport::HelperProcess;
using testsupport::TestUser;
using testsupport::TrustedDir;

inline constexpr const char* kTunConfig = R"({"log":{"level":"debug"},"inbounds":[{"type":"tun","tag":"tun-in"}]})";

// A field of /proc/<pid>/status, e.g. "Uid" or "CapAmb".
inline std::string proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) {
      auto value = line.substr(field.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "";
}

inline std::vector<std::string> proc_cmdline(pid_t pid) {
  std::string raw = testsupport::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < raw.size();) {
    auto end = raw.find('\0', i);
    out.push_back(raw.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Children of `parent`; with `only_zombies`, those that have exited but were not reaped.
inline std::vector<pid_t> children_of(pid_t parent, bool only_zombies = false) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testsupport::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent &&
        (!only_zombies || state == 'Z'))
      out.push_back(std::stoi(name));
  }
  return out;
}

inline std::vector<pid_t> zombie_children(pid_t parent) { return children_of(parent, true); }

// Whether a child of `parent` waits on a FUSE request (a file system that does not answer).
inline bool child_waits_on_fuse(pid_t parent) {
  for (pid_t child : children_of(parent))
    if (testsupport::read_file("/proc/" + std::to_string(child) + "/wchan").find("request_wait_answer") != std::string::npos)
      return true;
  return false;
}

// A pipe the children of run_as and run_as_ids inherit: one says "done" (a byte) and the test, or
// another child, waits for that many within a limit instead of guessing how long it takes.
class Signal {
 public:
  Signal() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void post(int n = 1) const {
    for (int i = 0; i < n; ++i)
      if (write(fds_[1], "x", 1) != 1) return;
  }
  // True once `n` posts have come within `limit`.
  bool wait(int n, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fds_[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c;
      if (read(fds_[0], &c, 1) == 1) ++got;
    }
    return true;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Opens up to `n` connections to `socket` and keeps them (saying nothing); gives their descriptors.
inline std::vector<int> hold_connections(const std::string& socket_path, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helper as root";
    user_ = &testsupport::test_user();
    // Every test starts from a home without the data directory.
    fs::remove_all(user_->home + "/.local");
    fs::remove_all(user_->home + "/binaries");
    dir_ = user_->data_dir();
    stub_ = trusted_.install();
  }

  // Prepares the data directory and a configuration in it, as the user would.
  void user_files(const std::string& config = kTunConfig) {
    ASSERT_EQ(testsupport::run_as(*user_, [&] { return fs::create_directories(dir_) ? "" : "exists"; }).exit_code, 0);
    testsupport::write_file(dir_ + "/sing-box.json", config, user_->uid, user_->gid, 0600);
  }

  // One exchange through the application's rpc, as the test user (or other ids).
  Result<Response> ask(const HelperProcess& helper, const Request& request, std::optional<std::pair<uid_t, gid_t>> ids = {}) {
    auto exchange = [&] {
      auto r = unix_helper::rpc(request, {helper.socket_path()});
      return r ? "R" + protocol::encode(*r) : "E" + r.error();
    };
    auto out = ids ? testsupport::run_as_ids(ids->first, ids->second, exchange) : testsupport::run_as(*user_, exchange);
    if (out.exit_code != 0 || out.output.empty()) return err("client failed: " + out.output);
    if (out.output[0] == 'E') return err(out.output.substr(1));
    return protocol::decode_response(out.output.substr(1));
  }

  Response start(const HelperProcess& helper, const std::string& bin, const std::string& config, const std::string& log) {
    auto r = ask(helper, Request{protocol::Start{bin, config, log}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Response::failure("exchange failed: " + r.error());
  }
  Response start(const HelperProcess& helper) { return start(helper, stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"); }

  std::optional<std::uint32_t> status(const HelperProcess& helper) {
    auto r = ask(helper, Request{protocol::Status{}});
    EXPECT_TRUE(r && r->ok) << (r ? protocol::encode(*r) : r.error());
    return r ? r->pid : std::nullopt;
  }

  void stop(const HelperProcess& helper) {
    auto r = ask(helper, Request{protocol::Stop{}});
    EXPECT_TRUE(r && r->ok) << (r ? protocol::encode(*r) : r.error());
  }

  // Raw bytes as the test user; what the helper sent back before closing.
  std::string raw(const HelperProcess& helper, const std::string& bytes) {
    return testsupport::run_as(*user_, [&] { return testsupport::raw_exchange(helper.socket_path(), bytes); }).output;
  }

  const TestUser* user_ = nullptr;
  TrustedDir trusted_;
  std::string dir_;
  std::string stub_;
};

}  // namespace kivo::servicetest
