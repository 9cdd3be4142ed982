// The sing-box stand-in: its command line, its refusals, its log lines, its knobs and its Clash
// API traffic stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "helper_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace testsupport = kivo::testsupport;
using namespace std::chrono_literals;

extern "C" char** environ;

class Stub : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivo-stub-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string config_path() const { return (dir_ / "sing-box.json").string(); }
  void config(const std::string& text) const { testsupport::write_file(config_path(), text); }

  // Starts the stand-in with `args` (default: the one accepted command line) and extra `env`.
  void launch(const testsupport::Env& env = {}, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"run", "-c", config_path(), "--disable-color"};
    args.insert(args.begin(), testsupport::stub_binary());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("KIVO_STUB_")) vars.emplace_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string out = (dir_ / "out.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Waits for the stand-in to exit; its exit status, or -1 past the time-out.
  int wait_exit(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  std::string output() const { return testsupport::read_file((dir_ / "out.log").string()); }
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output().find(text) == std::string::npos)
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sends an HTTP request to 127.0.0.1:port and reads for `window`, returning what arrived.
std::string http(int port, const std::string& request, std::chrono::milliseconds window) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<connect failed>";
  }
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + window;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

constexpr const char* kTun = R"({"inbounds":[{"type":"tun","tag":"tun-in"}]})";

TEST_F(Stub, AcceptsOnlyItsOneCommandLine) {
  config(kTun);
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"run"},
      {"check", "-c", config_path(), "--disable-color"},
      {"run", "-c", config_path()},
      {"run", "--config", config_path(), "--disable-color"},
      {"run", "-c", config_path(), "--disable-color", "-D", "/tmp"},
  };
  for (const auto& args : wrong) {
    launch({}, args.empty() ? std::vector<std::string>{"version"} : args);
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_TRUE(output().starts_with("ERROR[0000] stand-in accepts only: run -c FILE --disable-color")) << output();
  }
}

TEST_F(Stub, ExitsAtOnceWithAnErrorLineOnABadConfiguration) {
  struct Case {
    std::optional<std::string> config;
    std::string line;
  } cases[] = {
      {std::nullopt, "ERROR[0000] read config at " + config_path() + ": open " + config_path() + ": No such file or directory"},
      {"{\"inbounds\":", "ERROR[0000] decode config at " + config_path() + ": [json.exception.parse_error"},
      {R"({"inbounds":[{"type":"mixed","listen_port":1080}]})",
       "ERROR[0000] start service: the stand-in needs an inbound of type tun"},
      {"{}", "ERROR[0000] start service: the stand-in needs an inbound of type tun"},
  };
  for (const auto& c : cases) {
    fs::remove(config_path());
    if (c.config) config(*c.config);
    launch();
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_TRUE(output().starts_with(c.line)) << output();
  }
}

TEST_F(Stub, WritesLevelTaggedLinesAsSingBoxDoes) {
  config(R"({"log":{"level":"debug","timestamp":true},"inbounds":[{"type":"tun"}]})");
  launch();
  ASSERT_TRUE(wait_output("sing-box started"));
  std::string out = output();
  std::regex line(R"(^[+-]\d{4} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d (INFO|WARN|DEBUG|ERROR) \S.*$)");
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  for (const char* level : {" INFO ", " WARN ", " DEBUG "}) EXPECT_NE(out.find(level), std::string::npos) << level;

  // Default level "info" hides DEBUG; without timestamps lines read "INFO[0000] …".
  kill(pid_, SIGTERM);
  wait_exit();
  config(kTun);
  launch();
  ASSERT_TRUE(wait_output("sing-box started"));
  EXPECT_EQ(output().find("DEBUG"), std::string::npos);
  EXPECT_TRUE(output().starts_with("INFO[0000] ")) << output();
}

TEST_F(Stub, StopsOnSigterm) {
  config(kTun);
  launch();
  ASSERT_TRUE(wait_output("sing-box started"));
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(output().find("INFO[0000] sing-box: closing"), std::string::npos) << output();
}

TEST_F(Stub, KnobsShapeItsLifeAndItsOutput) {
  config(kTun);
  launch({{"KIVO_STUB_EXIT_IMMEDIATELY", "4:boom"}});
  EXPECT_EQ(wait_exit(), 4);
  EXPECT_EQ(output(), "ERROR[0000] boom\n");

  auto t0 = std::chrono::steady_clock::now();
  launch({{"KIVO_STUB_EXIT_AFTER_MS", "300"}, {"KIVO_STUB_EXIT_STATUS", "7"}});
  EXPECT_EQ(wait_exit(), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_NE(output().find("ERROR[0000] stand-in: exiting as told after 300 ms"), std::string::npos);

  launch({{"KIVO_STUB_BURST_LINES", "500"}, {"KIVO_STUB_LINE_TEXT", "héllo"}});
  ASSERT_TRUE(wait_output("burst 500/500 héllo\n"));
  EXPECT_EQ(count(output(), " héllo\n"), 500u);
  kill(pid_, SIGTERM);
  wait_exit();

  launch({{"KIVO_STUB_LINES_PER_SEC", "50"}});
  std::this_thread::sleep_for(1s);
  kill(pid_, SIGTERM);
  wait_exit();
  std::size_t steady = count(output(), "stand-in: line ");
  EXPECT_GE(steady, 35u);
  EXPECT_LE(steady, 65u);
}

TEST_F(Stub, ServesTheTrafficStreamWithBearerAuthorisation) {
  int port = free_port();
  config(R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
         std::to_string(port) + R"(","secret":"s3cr3t"}}})");
  launch({{"KIVO_STUB_TRAFFIC", "1200,3400"}});
  ASSERT_TRUE(wait_output("sing-box started"));

  std::string ok = http(port, "GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cr3t\r\n\r\n", 1500ms);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(ok.find("\r\n\r\n18\r\n{\"up\":1200,\"down\":3400}\n\r\n"), std::string::npos) << ok;
  EXPECT_EQ(count(ok, "{\"up\":1200,\"down\":3400}\n"), 2u) << "one line at once, one a second later";

  for (const char* auth : {"", "Authorization: Bearer wrong\r\n", "Authorization: s3cr3t\r\n"}) {
    std::string denied = http(port, std::string("GET /traffic HTTP/1.1\r\nHost: x\r\n") + auth + "\r\n", 1s);
    EXPECT_TRUE(denied.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << auth << denied;
  }
  EXPECT_TRUE(http(port, "GET /connections HTTP/1.1\r\nAuthorization: Bearer s3cr3t\r\n\r\n", 1s)
                  .starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(Stub, WithoutASecretTheStreamIsOpenAndABusyPortFailsTheStart) {
  int port = free_port();
  std::string controller = "127.0.0.1:" + std::to_string(port);
  config(R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":{"external_controller":")" + controller + R"("}}})");
  launch();
  ASSERT_TRUE(wait_output("sing-box started"));
  EXPECT_NE(http(port, "GET /traffic HTTP/1.1\r\n\r\n", 300ms).find("{\"up\":0,\"down\":0}\n"), std::string::npos);
  pid_t first = pid_;
  launch();
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(output().find("ERROR[0000] start service: start clash api server: listen tcp " + controller +
                          ": bind: Address already in use"),
            std::string::npos)
      << output();
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
}

}  // namespace
