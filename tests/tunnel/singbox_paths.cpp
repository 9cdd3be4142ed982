/*
 * Builds sing-box configurations for measurements and runs sing-box directly as a forked child.
 * proxy_path_config puts Kivo's outbounds behind a local mixed inbound. tun_variants gives edits
 * for a copy of Kivo's configuration, each reaching the TUN inbound through tun_inbound.
 * DirectSingBox writes its configuration and log into the work folder and ends the child on
 * destruction.
 */
#include "singbox_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kivo::tunnel {

// log falls back to an empty object; at throws when outbounds is missing.
Json proxy_path_config(const Json& kivo_config, int port) {
  return Json{
      {"log", kivo_config.value("log", Json::object())},
      {"inbounds", Json::array({Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
      {"outbounds", kivo_config.at("outbounds")},
      {"route", Json{{"final", "proxy"}}},
  };
}

namespace {

Json& tun_inbound(Json& config) {
  for (auto& inbound : config.at("inbounds"))
    if (inbound.value("type", "") == "tun") return inbound;
  // Throws, so a variant applied to a configuration without a TUN inbound fails rather than
  // changing nothing.
  throw std::runtime_error("the configuration has no TUN inbound");
}

}  // namespace

std::vector<Variant> tun_variants() {
  // set captures key and value by copy, so each variant keeps its own.
  auto set = [](const char* key, Json value) { return [key, value](Json& c) { tun_inbound(c)[key] = value; }; };
  return {
      {"as_built", "Kivo's configuration as the interface builds it", [](Json&) {}},
      {"stack_system", "TUN stack \"system\" (the kernel's TCP)", set("stack", "system")},
      {"stack_gvisor", "TUN stack \"gvisor\" (user-space TCP for everything)", set("stack", "gvisor")},
      {"mtu_9000", "TUN MTU 9000", set("mtu", 9000)},
      {"mtu_65535", "TUN MTU 65535", set("mtu", 65535)},
      {"no_strict_route", "strict_route off", set("strict_route", false)},
      {"endpoint_independent_nat", "endpoint_independent_nat on", set("endpoint_independent_nat", true)},
      {"no_sniff", "no sniff rule in the route", [](Json& c) {
         auto& rules = c.at("route").at("rules");
         // Only the first sniff rule is erased; the loop stops at once because erase invalidates
         // the iterator.
         for (auto it = rules.begin(); it != rules.end(); ++it)
           if (it->value("action", "") == "sniff") {
             rules.erase(it);
             break;
           }
       }},
      {"no_route_rules", "no route rules at all (everything to \"proxy\", DNS not hijacked)",
       [](Json& c) { c.at("route")["rules"] = Json::array(); }},
  };
}

DirectSingBox::DirectSingBox(const std::string& binary, const Json& config, const std::string& work_dir)
    : log_(work_dir + "/sing-box.log") {
  const std::string config_path = work_dir + "/sing-box.json";
  // Written before the fork, so the child finds the file complete.
  std::ofstream(config_path) << config.dump(2);
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, standard output and error both go to the log, truncated each run. Exit code
    // 127 means the log, chdir or exec failed.
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || chdir(work_dir.c_str()) != 0) _exit(127);
    dup2(log, 1);
    dup2(log, 2);
    execl(binary.c_str(), binary.c_str(), "run", "-c", config_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

DirectSingBox::~DirectSingBox() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // sing-box takes its routes down on SIGTERM; it is killed if it has not within 5 s.
  for (int i = 0; i < 100; ++i) {
    // 100 polls 50 ms apart make the 5 s; once the child is reaped, the destructor returns at
    // once.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// waitpid with WNOHANG gives 0 while the child still runs.
bool DirectSingBox::alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string DirectSingBox::log_tail() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Only the last 4000 characters are kept.
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

bool wait_for_listener(int port, int ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A fresh socket for each try, 20 ms apart: 10000 ms allows about 500 tries.
  for (int waited = 0; waited < ms; waited += 20) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kivo::tunnel
