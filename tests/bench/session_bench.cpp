// Prints the time from start_vpn to its answer with the sing-box stand-in (the helper's fixed
// 1.2-second wait and everything else), the CPU the backend spends following a log that grows by
// 5,000 lines per second, and the time from a core's death to "vpn-stopped" (the window leaves
// "Connected" on it; the target is under 100 ms). Runs as root: the real helper serves the test user.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "dns/system_dns.h"
#include "fake_shell.h"
#include "helper_fixture.h"
#include "logs/log_ring.h"
#include "session/controller.h"
#include "session/vpn_state.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kivo::testsupport::HelperProcess;

const char* kConfig =
    R"({"log":{"level":"info"},"inbounds":[{"type":"tun","tag":"tun-in"}],)"
    R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:19191","secret":"bench"}}})";

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root: the helper runs as root and serves an ordinary test user\n");
    return 1;
  }
  const auto& user = kivo::testsupport::test_user();
  fs::remove_all(user.home + "/.local");
  kivo::testsupport::TrustedDir trusted;
  trusted.install();
  HelperProcess helper(kivo::testsupport::Env{{"KIVO_STUB_LINES_PER_SEC", "5000"}});
  const fs::path data = user.data_dir();
  const std::string resources = trusted.path();

  auto out = kivo::testsupport::run_as(
      user,
      [&] {
        kivo::set_dns_backend_override(kivo::DnsBackend::Helper);
        kivo::testing::FakeShell app(data, fs::path(resources));
        std::ostringstream report;
        std::vector<double> totals;
        for (int i = 0; i < 5; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = kivo::start_vpn(app, kConfig);
          double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          if (!r) return "start failed: " + r.error();
          totals.push_back(ms);
          if (i < 4) (void)kivo::stop_vpn(app);
        }
        std::sort(totals.begin(), totals.end());
        double median = totals[totals.size() / 2];
        report << "start_vpn to its answer (median of 5): " << median << " ms = 1200 ms helper wait + "
               << (median - 1200.0) << " ms everything else\n";

        // The last session stays up while the stand-in writes 5,000 lines a second.
        std::this_thread::sleep_for(2s);
        double cpu0 = cpu_seconds();
        auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);
        double cpu = cpu_seconds() - cpu0;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        report << "backend CPU while the log grows by 5,000 lines/s: " << 100.0 * cpu / wall
               << "% of one core (" << kivo::log_ring().snapshot().size() << " lines in the ring)\n";
        (void)kivo::stop_vpn(app);

        std::vector<double> drops;
        for (int i = 0; i < 5; ++i) {
          if (auto r = kivo::start_vpn(app, kConfig); !r) return "start failed: " + r.error();
          std::optional<std::uint32_t> pid;
          if (auto state = kivo::VPN.lock()) pid = (*state)->helper_pid;
          if (!pid) return std::string("no session recorded");
          const std::size_t before = app.events_named("vpn-stopped").size();
          auto t0 = std::chrono::steady_clock::now();
          ::kill(static_cast<pid_t>(*pid), SIGKILL);
          if (!app.wait_for_event("vpn-stopped", before + 1, 15s)) return std::string("the drop was never noticed");
          drops.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(drops.begin(), drops.end());
        report << "a core's death to vpn-stopped (median of 5, worst): " << drops[drops.size() / 2] << " ms, "
               << drops.back() << " ms\n";
        (void)kivo::stop_vpn(app);
        return report.str();
      },
      helper.client_env(), 120s);
  std::fputs(out.output.c_str(), stdout);
  return out.exit_code;
}
