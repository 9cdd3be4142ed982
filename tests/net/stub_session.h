// For the cross-program tests and the benchmark: the sing-box stand-in serving the Clash API on
// 127.0.0.1:9090 (run them in a network namespace of their own), recorded as the session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::nettest {

inline bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs the stand-in with a configuration holding a TUN inbound and the Clash API with `secret`.
class StubSingbox {
 public:
  StubSingbox(const std::string& stub, const std::string& dir, const std::string& secret, const std::string& traffic) {
    std::string config = dir + "/sing-box.json";
    std::ofstream(config) << R"({"log":{"level":"warn","output":")" << dir << R"(/sing-box.log"},)"
                          << R"("inbounds":[{"type":"tun","tag":"tun-in"}],)"
                          << R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":")"
                          << secret << R"("}}})";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("KIVO_STUB_TRAFFIC=" + traffic);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {stub, "run", "-c", config, "--disable-color"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, stub.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start " + stub);
    for (int i = 0; i < 200 && !port_open(9090); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_open(9090)) throw std::runtime_error("the stand-in does not listen on 127.0.0.1:9090");
  }
  ~StubSingbox() { stop(); }
  StubSingbox(const StubSingbox&) = delete;
  StubSingbox& operator=(const StubSingbox&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kivo::nettest
