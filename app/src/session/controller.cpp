#include "session/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/build_config.h"
#include "core/utf8.h"
#include "dns/dns_pin.h"
#include "dns/system_dns.h"
#include "helper_client/unix_helper.h"
#include "logs/log_ring.h"
#include "logs/log_tail.h"
#include "logs/redact.h"
#include "session/core_prep.h"
#include "session/vpn_state.h"
#include "app/shell.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Start, stop and the reconciliation run one at a time. Without this a status call during
// a start can reconcile in the middle of it: adopt the new process and apply the DNS
// override before the start does, or drop the pin the start just saved. Taken before, and
// never while, the VPN lock.
std::mutex& session_ops() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Owner-only: the configuration holds the Clash secret and the proxy keys.
Status write_private_file(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(std::strerror(errno));
  Status result;
  if (::fchmod(fd, 0600) != 0) result = err(std::strerror(errno));
  std::string_view rest = text;
  while (result && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err(std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && result) result = err(std::strerror(errno));
  return result;
}

// macOS: the application overrides the primary service and pins it. Linux: the helper sets DNS on
// the tunnel's own link and gives it back with the link; nothing here touches DNS or pins.
bool app_sets_dns() { return current_dns_backend() != DnsBackend::Helper; }

// `dropped`: the core died on its own. The helper is then not asked to stop when the session has
// the kill switch, whose block must outlive the core until the user disconnects or connects again.
void teardown_unlocked(Shell& app, bool dropped = false) {
  std::optional<std::string> service;
  bool keep_block = false;
  {
    auto state = VPN.lock();
    if (!state) return;
    service = (*state)->dns_service ? (*state)->dns_service : read_pinned_dns_service_file(app);
    (*state)->helper_pid.reset();
    (*state)->clash_secret.reset();
    (*state)->dns_service.reset();
    keep_block = dropped && (*state)->kill_switch;
    if (!keep_block) (*state)->kill_switch = false;
  }
  LOG_TAIL_PID.store(0);
  if (keep_block)
    push_app_log(app, "warn", "traffic stays blocked while the VPN is down (kill switch); Disconnect ends the block");
  else
    (void)unix_helper::stop();

  if (!service && app_sets_dns()) {
    auto primary = resolve_primary_service();
    if (!primary) {
      push_app_log(app, "warn", "DNS clear skipped: no pinned service and could not resolve primary");
    } else {
      service = *primary;
    }
  }
  // Only a service that still holds the tunnel address is changed back; a failed restore
  // keeps the pin so a later teardown or reconciliation retries the same service.
  if (service && clear_tun_dns_if_active_logged(app, *service)) clear_pinned_dns_service(app);
  app.emit("vpn-stopped", nullptr);
}

void reconcile_unlocked(Shell& app);

// At most `limit` bytes, cut at a character boundary, with "…" when cut.
std::string shortened(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < limit) {
    std::size_t n = utf8_sequence_length(std::string_view(text).substr(end));
    if (n == 0 || end + n > limit) break;
    end += n;
  }
  return text.substr(0, end) + "…";
}

// The start's error for a core gone after the helper's answer, with what it last wrote.
std::string exited_after_start(const fs::path& log_path) {
  std::string text = "sing-box exited immediately after start (check Logs for TUN or config errors)";
  if (auto said = last_error_lines(log_path); !said.empty()) text += ": " + said;
  return text;
}

}  // namespace

std::string helper_missing_message() {
  return std::string(
             "VPN helper is not installed or not running. Open Settings → Advanced and install the VPN helper "
             "(or run: ") +
         config::kInstallCommand + ").";
}

Status start_vpn(Shell& app, const std::string& config_json, std::optional<protocol::KillSwitch> kill_switch) {
  std::lock_guard op(session_ops());

  // 1. Forget the previous session, keeping its DNS service for the restore below.
  std::optional<std::uint32_t> previous;
  std::optional<std::string> previous_service;
  {
    KIVO_TRY(auto state, VPN.lock());
    previous = std::exchange(state->helper_pid, std::nullopt);
    state->clash_secret.reset();
    previous_service = state->dns_service;
  }
  // 2. Undo the previous session's override and stop its process; the pin stays. With the kill
  // switch the helper's start replaces the session itself, so no moment goes unblocked.
  if (previous) {
    auto service = previous_service ? previous_service : load_pinned_dns_service(app);
    if (service) (void)clear_tun_dns_if_active_logged(app, *service);
    if (!kill_switch) (void)unix_helper::stop();
  }

  // 3-7. Prepare and write the configuration.
  auto secret = parse_clash_secret(config_json);
  KIVO_TRY(fs::path dir, app_data_dir(app));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(ec.message());
  const fs::path config_path = dir / kConfigFileName;
  const fs::path cache_path = dir / kCacheFileName;
  const fs::path log_path = dir / kLogFileName;
  KIVO_TRY(std::string prepared, inject_cache_file_path(config_json, cache_path));
  // The configuration holds the Clash secret and the proxy keys: owner-only.
  auto written = write_private_file(config_path, prepared);
  if (!written) return err("write config: " + written.error());

  // 8-11. Find sing-box, require the helper, pin the service whose DNS will change.
  KIVO_TRY(fs::path bin, resolve_singbox_bin(app));
  if (!unix_helper::helper_reachable()) return err(helper_missing_message());
  std::optional<std::string> service;
  if (app_sets_dns()) {
    KIVO_TRY(service, resolve_primary_service());
    KIVO_CHECK(save_pinned_dns_service(app, *service));
  }

  // 12. A new, empty log for the new run: a fresh file rather than the old one emptied, so that
  // the previous session's tail, which holds the old file, cannot read this run's lines as its
  // own. A failure is harmless.
  fs::remove(log_path, ec);
  (void)write_private_file(log_path, "");

  // 13-14. Start through the helper.
  KIVO_TRY(std::uint32_t pid, unix_helper::start(bin, config_path, log_path, kill_switch));
  {
    KIVO_TRY(auto state, VPN.lock());
    state->kill_switch = kill_switch.has_value();
  }
  if (!is_pid_alive(pid)) {
    if (service) (void)clear_tun_dns_if_active_logged(app, *service);
    clear_pinned_dns_service(app);
    return err(exited_after_start(log_path));
  }

  // 15. Point the service's DNS at the tunnel.
  auto applied = service ? apply_tun_dns_logged(app, *service) : Status();
  if (!applied) {
    (void)unix_helper::stop();
    (void)clear_tun_dns_if_active_logged(app, *service);
    clear_pinned_dns_service(app);
    return err("connected but failed to override system DNS: " + applied.error());
  }

  // A core that died while DNS was being pointed at it fails the start with its own words,
  // rather than succeeding into a session nobody would announce the end of.
  if (!is_pid_alive(pid)) {
    (void)unix_helper::stop();
    if (service) (void)clear_tun_dns_if_active_logged(app, *service);
    clear_pinned_dns_service(app);
    return err(exited_after_start(log_path));
  }

  // 16-17. Record the session and follow the log.
  {
    KIVO_TRY(auto state, VPN.lock());
    state->helper_pid = pid;
    state->clash_secret = secret;
    state->dns_service = service;
  }
  ensure_log_file_tail(app, log_path, pid);
  return {};
}

Status stop_vpn(Shell& app) {
  std::lock_guard op(session_ops());
  {
    KIVO_TRY(auto state, VPN.lock());
    state->clash_secret.reset();
    state->helper_pid.reset();
  }
  teardown_unlocked(app);
  return {};
}

void teardown_helper_vpn(Shell& app) {
  std::lock_guard op(session_ops());
  teardown_unlocked(app);
}

void end_session_of(Shell& app, std::uint32_t pid) {
  std::lock_guard op(session_ops());
  bool current = false;
  if (auto state = VPN.lock()) {
    if ((*state)->helper_pid == pid) {
      (*state)->helper_pid.reset();
      (*state)->clash_secret.reset();
      current = true;
    }
  }
  if (!current) return;
  std::string said;
  if (auto dir = app_data_dir(app)) said = last_error_lines(*dir / kLogFileName);
  push_app_log(app, "warn", "sing-box exited on its own; the session ended" + (said.empty() ? "" : ": " + said));
  teardown_unlocked(app, true);
  announce_drop(app, said);
}

void announce_drop(Shell& app, const std::string& said) {
  // Shown outside the Logs screen, so redacted as that screen redacts; a notification holds a
  // few lines at most.
  std::optional<std::string> reason;
  if (!said.empty()) reason = shortened(redact_secrets(utf8_lossy(said)), kDropReasonLimit);
  app.notify("VPN connection lost", reason ? "sing-box stopped unexpectedly: " + *reason : "sing-box stopped unexpectedly.");
  Json payload = Json::object();
  payload["reason"] = reason ? Json(*reason) : Json(nullptr);
  app.emit("vpn-dropped", payload);
}

Result<bool> session_alive(Shell& app) {
  std::uint32_t pid;
  {
    KIVO_TRY(auto state, VPN.lock());
    if (vpn_is_running(*state)) return true;
    if (!state->helper_pid) return false;
    pid = *state->helper_pid;
  }
  end_session_of(app, pid);
  return false;
}

void reconcile_helper_vpn(Shell& app) {
  std::lock_guard op(session_ops());
  reconcile_unlocked(app);
}

namespace {

void reconcile_unlocked(Shell& app) {
  auto reported = unix_helper::status_pid();
  std::optional<std::uint32_t> pid;
  if (reported && *reported && is_pid_alive(**reported)) pid = **reported;

  if (pid) {
    std::optional<fs::path> config_path, log_path;
    if (auto dir = app_data_dir(app)) {
      config_path = *dir / kConfigFileName;
      log_path = *dir / kLogFileName;
    }
    std::optional<std::string> secret;
    if (config_path) {
      std::ifstream in(*config_path, std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        secret = parse_clash_secret(ss.str());
      }
    }
    // A session found running keeps its kill switch through a later drop, as one started here does.
    auto guard = unix_helper::kill_switch_state();
    bool kill_switch = guard && *guard && (**guard == "on" || **guard == "blocking");
    if (auto state = VPN.lock()) {
      (*state)->helper_pid = *pid;
      (*state)->kill_switch = kill_switch;
      if (secret) (*state)->clash_secret = secret;
    }
    std::error_code ec;
    if (log_path && fs::exists(*log_path, ec)) ensure_log_file_tail(app, *log_path, *pid);

    if (!app_sets_dns()) return;
    auto service = load_pinned_dns_service(app);
    if (!service) {
      auto primary = resolve_primary_service();
      if (!primary) {
        push_app_log(app, "warn", "reconcile: could not resolve DNS service: " + primary.error());
        return;
      }
      service = *primary;
      (void)save_pinned_dns_service(app, *service);
    }
    if (!is_tun_dns_active(*service)) (void)apply_tun_dns_logged(app, *service);
    return;
  }

  if (auto state = VPN.lock()) {
    (*state)->helper_pid.reset();
    (*state)->clash_secret.reset();
  }
  if (!app_sets_dns()) return;
  auto service = load_pinned_dns_service(app);
  if (!service) {
    auto primary = resolve_primary_service();
    if (!primary) return;
    service = *primary;
  }
  // A left-over override is undone; a service that no longer holds the tunnel address
  // (or never did) is left as it is and only the pin goes.
  if (clear_tun_dns_if_active_logged(app, *service)) clear_pinned_dns_service(app);
}

}  // namespace

namespace {

// A state word of the helper's status answer as the Network card takes it: {"state", "reason"}.
// A known word as it is, "failed: {reason}" split, and every doubt (no answer, an older helper
// without the member, an unknown word) a failure with its reason, never a good state.
Json helper_word(const Result<std::optional<std::string>>& reported, std::initializer_list<std::string_view> known,
                 const std::string& absent_reason, const std::string& what) {
  Json out = Json::object();
  out["state"] = "failed";
  out["reason"] = nullptr;
  if (!reported) {
    out["reason"] = "the VPN helper did not answer: " + reported.error();
  } else if (!*reported) {
    out["reason"] = absent_reason;
  } else if (const std::string& said = **reported; said.starts_with("failed: ")) {
    out["reason"] = said.substr(8);
  } else if (std::find(known.begin(), known.end(), said) != known.end()) {
    out["state"] = said;
  } else {
    out["reason"] = "unknown " + what + " state from the VPN helper: " + said;
  }
  return out;
}

}  // namespace

Result<Json> vpn_dns_status(Shell& app) {
  if (app_sets_dns()) {
    Json out = Json::object();
    out["state"] = "unset";
    out["reason"] = nullptr;
    auto service = load_pinned_dns_service(app);
    if (service && is_tun_dns_active(*service)) out["state"] = "set";
    return out;
  }
  return helper_word(unix_helper::dns_state(), {"set", "pending", "unset"},
                     "the VPN helper does not report DNS; reinstall it from Settings → Advanced", "DNS");
}

Result<Json> vpn_kill_switch_status(Shell&) {
  if (app_sets_dns()) return Json{{"state", "off"}, {"reason", nullptr}};  // macOS: no kill switch
  // An older helper ignores the request and blocks nothing.
  return helper_word(unix_helper::kill_switch_state(), {"off", "on", "blocking"},
                     "the VPN helper does not support the kill switch; reinstall it from Settings → Advanced",
                     "kill switch");
}

Result<std::string> vpn_status(Shell& app) {
  bool absent;
  {
    KIVO_TRY(auto state, VPN.lock());
    absent = !state->helper_pid.has_value();
  }
  if (absent) {
    std::lock_guard op(session_ops());
    reconcile_unlocked(app);
  }
  KIVO_TRY(bool alive, session_alive(app));
  return std::string(alive ? "running" : "stopped");
}

}  // namespace kivo
