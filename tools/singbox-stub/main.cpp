// A stand-in for sing-box in tests: `run -c FILE --disable-color`, a TUN inbound required,
// sing-box-style log lines, and the Clash API traffic stream. Knobs, from the environment or, as
// NAME=VALUE lines, from "<its path>.knobs" (the helper gives sing-box no environment of its own):
//   KIVO_STUB_EXIT_IMMEDIATELY=STATUS[:MESSAGE]  write MESSAGE as an ERROR line, exit with STATUS
//   KIVO_STUB_EXIT_AFTER_MS=N                    exit with status 1 (or KIVO_STUB_EXIT_STATUS) after N ms
//   KIVO_STUB_LAST_WORDS=TEXT                    then write TEXT without a line feed before that exit
//   KIVO_STUB_BURST_LINES=N                      write N INFO lines at start
//   KIVO_STUB_LINES_PER_SEC=R                    then R INFO lines per second
//   KIVO_STUB_LINE_TEXT=TEXT                     the text those lines end with
//   KIVO_STUB_TRAFFIC=UP,DOWN                    the figures of every traffic line (default 0,0)
//   KIVO_STUB_IGNORE_TERM=1                      log SIGTERM and go on (only a forced kill ends it)
//   KIVO_STUB_MAKE_TUN=NAME                      bring up a TUN device NAME with the TUN inbound's first
//                                                IPv4 address, as sing-box does (it goes when the
//                                                stand-in does); needs CAP_NET_ADMIN, as the helper gives
// It stops on SIGTERM or SIGINT; on SIGHUP it reads its configuration again, as sing-box does,
// and logs "stand-in: reloaded N bytes".
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "clash_api.h"
#include "stub_log.h"

namespace {

using namespace kivo::stub;
using nlohmann::json;
using clock_type = std::chrono::steady_clock;

std::optional<long long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

[[noreturn]] void quit(int status) { _exit(status); }

// The TUN inbound's first IPv4 address and prefix length ("172.19.0.1/30"), if any.
std::optional<std::pair<std::string, int>> tun_address(const json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& in : *inbounds) {
    if (!in.is_object() || in.value("type", "") != "tun") continue;
    auto a = in.find("address");
    if (a == in.end() || !a->is_array()) return std::nullopt;
    for (const auto& v : *a) {
      if (!v.is_string()) continue;
      std::string cidr = v.get<std::string>();
      auto slash = cidr.find('/');
      if (cidr.find(':') != std::string::npos || slash == std::string::npos) continue;
      return std::pair{cidr.substr(0, slash), std::atoi(cidr.c_str() + slash + 1)};
    }
  }
  return std::nullopt;
}

// A TUN device up with `address`/`prefix`, held open for the stand-in's life; the error otherwise.
std::optional<std::string> make_tun(const std::string& name, const std::string& address, int prefix) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return std::string("configure tun interface: ") + std::strerror(errno);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto set_in = [&](unsigned long request, const std::string& text) {
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    return ioctl(s, request, &r) == 0;
  };
  in_addr mask{htonl(prefix <= 0 ? 0 : ~0u << (32 - std::min(prefix, 32)))};
  char mask_text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &mask, mask_text, sizeof mask_text);
  ifreq up{};
  std::strncpy(up.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = set_in(SIOCSIFADDR, address) && set_in(SIOCSIFNETMASK, mask_text) && ioctl(s, SIOCGIFFLAGS, &up) == 0;
  up.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &up) == 0;
  int e = errno;
  close(s);
  if (!ok) return std::string("configure tun address: ") + std::strerror(e);
  return std::nullopt;  // fd stays open: the device lives as long as the stand-in
}

void read_knobs_file(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line.starts_with("KIVO_STUB_"))
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
}

Level parse_level(const std::string& s) {
  if (s == "trace") return Level::kTrace;
  if (s == "debug") return Level::kDebug;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  if (s == "fatal" || s == "panic") return Level::kFatal;
  return Level::kInfo;
}

bool has_tun_inbound(const json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return false;
  for (const auto& in : *inbounds)
    if (in.is_object() && in.value("type", json()).is_string() && in["type"] == "tun") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0 ||
      std::strcmp(argv[4], "--disable-color") != 0) {
    std::string got;
    for (int i = 1; i < argc; ++i) got += std::string(i > 1 ? " " : "") + argv[i];
    log_early(Level::kError, "stand-in accepts only: run -c FILE --disable-color (got: " + got + ")");
    return 1;
  }
  const std::string path = argv[3];
  read_knobs_file(std::string(argv[0]) + ".knobs");

  if (const char* v = std::getenv("KIVO_STUB_EXIT_IMMEDIATELY")) {
    std::string knob = v;
    auto colon = knob.find(':');
    int status = std::atoi(knob.substr(0, colon).c_str());
    log_early(Level::kError, colon == std::string::npos ? "stand-in told to exit" : knob.substr(colon + 1));
    quit(status);
  }

  std::stringstream text;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      log_early(Level::kError, "read config at " + path + ": open " + path + ": " + std::strerror(errno));
      quit(1);
    }
    text << file.rdbuf();
  }
  json config;
  try {
    config = json::parse(text.str(), nullptr, true, true);
  } catch (const json::exception& e) {
    log_early(Level::kError, "decode config at " + path + ": " + e.what());
    quit(1);
  }
  if (!config.is_object() || !has_tun_inbound(config)) {
    log_early(Level::kError, "start service: the stand-in needs an inbound of type tun");
    quit(1);
  }

  LogOptions log_options;
  if (auto l = config.find("log"); l != config.end() && l->is_object()) {
    log_options.disabled = l->value("disabled", false);
    log_options.level = parse_level(l->value("level", std::string("info")));
    log_options.timestamp = l->value("timestamp", false);
    log_options.output = l->value("output", std::string());
  }
  if (!open_log(log_options)) {
    log_early(Level::kError, "create log factory: open " + log_options.output + ": " + std::strerror(errno));
    quit(1);
  }

  // Signals are taken by the main loop only; the server threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  log(Level::kInfo, "network: updated default interface eth0, index 2");
  log(Level::kDebug, "dns: updated servers");
  if (const char* tun = std::getenv("KIVO_STUB_MAKE_TUN"); tun != nullptr && *tun != '\0') {
    if (auto address = tun_address(config)) {
      if (auto failure = make_tun(tun, address->first, address->second)) {
        log(Level::kError, "start inbound/tun[tun-in]: " + *failure);
        quit(1);
      }
    }
  }
  log(Level::kInfo, "inbound/tun[tun-in]: started at tun0");
  log(Level::kWarn, "inbound/tun[tun-in]: stand-in: packets are not forwarded");

  auto experimental = config.find("experimental");
  if (experimental != config.end() && experimental->is_object() && experimental->contains("clash_api")) {
    const json& clash = (*experimental)["clash_api"];
    ClashApiOptions api;
    if (clash.is_object()) {
      api.controller = clash.value("external_controller", api.controller);
      if (api.controller.empty()) api.controller = "127.0.0.1:9090";
      api.secret = clash.value("secret", std::string());
    }
    std::string traffic = env_text("KIVO_STUB_TRAFFIC", "0,0");
    api.up = std::strtoull(traffic.c_str(), nullptr, 10);
    if (auto comma = traffic.find(','); comma != std::string::npos)
      api.down = std::strtoull(traffic.c_str() + comma + 1, nullptr, 10);
    if (auto failure = start_clash_api(api)) {
      log(Level::kError, "start service: start clash api server: " + *failure);
      quit(1);
    }
  }
  log(Level::kInfo, "sing-box started (0.01s)");

  const std::string line_text = env_text("KIVO_STUB_LINE_TEXT", "stand-in log line");
  long long burst = env_number("KIVO_STUB_BURST_LINES").value_or(0);
  for (long long i = 1; i <= burst; ++i)
    log(Level::kInfo, "stand-in: burst " + std::to_string(i) + "/" + std::to_string(burst) + " " + line_text);

  const auto started = clock_type::now();
  std::optional<clock_type::time_point> exit_at;
  if (auto ms = env_number("KIVO_STUB_EXIT_AFTER_MS")) exit_at = started + std::chrono::milliseconds(*ms);
  std::optional<std::chrono::nanoseconds> line_every;
  if (auto rate = env_number("KIVO_STUB_LINES_PER_SEC"); rate && *rate > 0)
    line_every = std::chrono::nanoseconds(1'000'000'000LL / *rate);
  auto next_line = started;
  long long steady = 0;
  const bool ignore_term = env_number("KIVO_STUB_IGNORE_TERM").value_or(0) != 0;

  for (;;) {
    auto now = clock_type::now();
    if (exit_at && now >= *exit_at) {
      log(Level::kError, "stand-in: exiting as told after " + env_text("KIVO_STUB_EXIT_AFTER_MS", "") + " ms");
      if (std::string last = env_text("KIVO_STUB_LAST_WORDS", ""); !last.empty())
        (void)!::write(STDOUT_FILENO, last.data(), last.size());
      quit(static_cast<int>(env_number("KIVO_STUB_EXIT_STATUS").value_or(1)));
    }
    while (line_every && now >= next_line) {
      log(Level::kInfo, "stand-in: line " + std::to_string(++steady) + " " + line_text);
      next_line += *line_every;
    }
    auto wake = now + std::chrono::seconds(1);
    if (exit_at && *exit_at < wake) wake = *exit_at;
    if (line_every && next_line < wake) wake = next_line;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    int sig = sigtimedwait(&stop_signals, nullptr, &ts);
    if (sig == SIGHUP) {
      std::ifstream again(path, std::ios::binary);
      std::stringstream bytes;
      bytes << again.rdbuf();
      log(Level::kInfo, again ? "stand-in: reloaded " + std::to_string(bytes.str().size()) + " bytes"
                              : "stand-in: reload: open " + path + ": " + std::strerror(errno));
      continue;
    }
    if (sig == SIGTERM && ignore_term) {
      log(Level::kInfo, "stand-in: ignoring SIGTERM");
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) {
      log(Level::kInfo, "sing-box: closing");
      quit(0);
    }
  }
}
