#include "helper_client/install.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "core/process.h"
#include "core/utf8.h"
#include "helper_client/unix_helper.h"

extern char** environ;

namespace kivo {

namespace fs = std::filesystem;

Json to_json(const HelperStatus& status) {
  Json j = Json::object();
  j["installed"] = status.installed;
  j["reachable"] = status.reachable;
  j["pid"] = status.pid ? Json(*status.pid) : Json(nullptr);
  if (status.refused) j["refused"] = *status.refused;
  return j;
}

HelperStatus vpn_helper_status(const fs::path& installed_helper) {
  HelperStatus status;
  std::error_code ec;
  status.installed = fs::is_regular_file(installed_helper, ec);
  status.reachable = unix_helper::helper_reachable();
  if (status.reachable) {
    auto pid = unix_helper::status_pid();
    if (pid)
      status.pid = *pid;
    else
      status.refused = pid.error();
  }
  return status;
}

HelperStatus vpn_helper_status() { return vpn_helper_status(config::kInstalledHelper); }

namespace helper_install {
namespace {

std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

// Runs the build tool in `dir` with the app's own standard streams, and waits for it.
// Returns its exit status (-1 when a signal ended it) or the system message of a failed start.
Result<int> run_in_dir(const std::vector<std::string>& argv, const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Worker threads may block signals; the build must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(std::strerror(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return err(std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status build_helper(const Options& options) {
  // The Makefile at the checkout's top builds the helper in the same build folder the
  // installation script takes it from.
  auto status = run_in_dir({"make", "-C", "..", "kivo-vpn-helper"}, options.source_dir);
  if (!status) return err("build helper: " + status.error());
  if (*status != 0) return err("failed to build kivo-vpn-helper");
  return {};
}

// The administrator prompt's program and arguments for the script.
std::vector<std::string> privileged_command(const Options& options, const fs::path& script) {
  if (options.prompt == Prompt::MacOS) return {"osascript", "-e", admin_script(script)};
  // pkexec takes an argument vector: the path needs no quoting.
  return {"pkexec", "bash", lossy(script)};
}

bool prompt_dismissed(const Options& options, const ProcessOutput& out) {
  if (options.prompt == Prompt::MacOS) {
    const std::string err_text = utf8_lossy(out.err);
    return err_text.find("User canceled") != std::string::npos || err_text.find("-128") != std::string::npos;
  }
  // pkexec: 126 when the dialog was dismissed, 127 when authorisation failed or was refused.
  return out.exit_code == 126 || out.exit_code == 127;
}

}  // namespace

Options app_options() {
  Options o;
  o.source_dir = config::kSourceDir;
  o.reachable = [] { return unix_helper::helper_reachable(); };
  return o;
}

fs::path script_path(const Options& options) {
  const char* rel = options.prompt == Prompt::MacOS ? "../scripts/macos/install-vpn-helper.sh"
                                                    : "../scripts/linux/install-vpn-helper.sh";
  return options.source_dir / rel;
}

std::string shell_quote(std::string_view text) { return "'" + replace_all(text, '\'', "'\"'\"'") + "'"; }

std::string applescript_string(std::string_view text) {
  return "\"" + replace_all(replace_all(text, '\\', "\\\\"), '"', "\\\"") + "\"";
}

std::string admin_script(const fs::path& script) {
  const std::string command = "bash " + shell_quote(lossy(script));
  return "do shell script " + applescript_string(command) + " with administrator privileges";
}

Status install(const Options& options) {
  const fs::path script = script_path(options);
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return err("install script not found: " + lossy(script) + ". Run: " + config::kInstallCommand);

  KIVO_CHECK(build_helper(options));

  const auto argv = privileged_command(options, script);
  auto ran = run_process(argv);
  if (!ran) {
    // run_process words a failed start as "{program}: {system message}".
    std::string message = ran.error();
    const std::string prefix = argv[0] + ": ";
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    return err("admin install: " + message);
  }
  if (!ran->success()) {
    if (prompt_dismissed(options, *ran)) return err("VPN helper install was canceled.");
    return err("helper install failed: " + utf8_lossy(ran->err) + " " + utf8_lossy(ran->out));
  }

  for (int i = 0; i < options.probes; ++i) {
    if (options.reachable()) return {};
    std::this_thread::sleep_for(options.probe_interval);
  }
  return err("VPN helper installed but not reachable yet. Try Connect again in a moment.");
}

}  // namespace helper_install

Status vpn_helper_install() { return helper_install::install(helper_install::app_options()); }

}  // namespace kivo
