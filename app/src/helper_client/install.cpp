#include "helper_client/install.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "core/process.h"
#include "core/text.h"
#include "core/utf8.h"
#include "helper_client/unix_helper.h"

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

// The administrator prompt's program and arguments for the script.
std::vector<std::string> privileged_command(const Options& options) {
  if (options.prompt == Prompt::MacOS) return {"osascript", "-e", admin_script(options.script, options.script_args)};
  // pkexec takes an argument vector: nothing needs quoting.
  std::vector<std::string> argv{"pkexec", "bash", lossy(options.script)};
  argv.insert(argv.end(), options.script_args.begin(), options.script_args.end());
  return argv;
}

// Why the prompt did not lead to a run of the script, when that is what happened.
std::optional<std::string> prompt_refusal(const Options& options, const ProcessOutput& out) {
  if (options.prompt == Prompt::MacOS) {
    const std::string err_text = utf8_lossy(out.err);
    if (err_text.find("User canceled") != std::string::npos || err_text.find("-128") != std::string::npos)
      return "VPN helper install was canceled.";
    return std::nullopt;
  }
  // pkexec: 126 when the dialog was dismissed; 127 when it refused (wrong password, no
  // authentication agent, not allowed) or could not run at all; pkexec says which on stderr.
  if (out.exit_code == 126) return "VPN helper install was canceled.";
  if (out.exit_code == 127) {
    std::string said(trim_ascii(utf8_lossy(out.err)));
    return "VPN helper install was not authorised" + (said.empty() ? std::string(".") : ": " + said);
  }
  return std::nullopt;
}

}  // namespace

Options shipped_options(const fs::path& lib_dir) {
  Options o;
  o.script = lib_dir / kShippedScript;
  o.script_args = {"--shipped"};
  o.inputs = {lib_dir / "kivo-vpn-helper", lib_dir / "sing-box"};
  o.reachable = [] { return unix_helper::helper_reachable(); };
  return o;
}

Options checkout_options(const fs::path& source_dir, const fs::path& built_helper) {
  Options o;
  o.script = source_dir / (o.prompt == Prompt::MacOS ? "../scripts/macos/install-vpn-helper.sh"
                                                     : "../scripts/linux/install-vpn-helper.sh");
  o.script_args = {"--helper", lossy(built_helper)};
  o.inputs = {built_helper};
  o.reachable = [] { return unix_helper::helper_reachable(); };
  return o;
}

Options app_options(const std::optional<fs::path>& resource_dir) {
  std::error_code ec;
  if (resource_dir && fs::is_regular_file(*resource_dir / kShippedScript, ec)) return shipped_options(*resource_dir);
  return checkout_options(config::kSourceDir, KIVO_BUILT_HELPER);
}

std::string shell_quote(std::string_view text) { return "'" + replace_all(text, '\'', "'\"'\"'") + "'"; }

std::string applescript_string(std::string_view text) {
  return "\"" + replace_all(replace_all(text, '\\', "\\\\"), '"', "\\\"") + "\"";
}

std::string admin_script(const fs::path& script, const std::vector<std::string>& args) {
  std::string command = "bash " + shell_quote(lossy(script));
  for (const auto& a : args) command += " " + shell_quote(a);
  return "do shell script " + applescript_string(command) + " with administrator privileges";
}

Status install(const Options& options) {
  std::error_code ec;
  if (!fs::is_regular_file(options.script, ec))
    return err("install script not found: " + lossy(options.script) + ". Run: " + config::kInstallCommand);
  for (const auto& input : options.inputs)
    if (!fs::is_regular_file(input, ec))
      return err("cannot install the VPN helper: " + lossy(input) + " is missing (build it: make kivo-vpn-helper)");

  const auto argv = privileged_command(options);
  auto ran = run_process(argv);
  if (!ran) {
    // run_process words a failed start as "{program}: {system message}".
    std::string message = ran.error();
    const std::string prefix = argv[0] + ": ";
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    return err("admin install: " + message);
  }
  if (!ran->success()) {
    if (auto refusal = prompt_refusal(options, *ran)) return err(*refusal);
    return err("helper install failed: " + utf8_lossy(ran->err) + " " + utf8_lossy(ran->out));
  }

  for (int i = 0; i < options.probes; ++i) {
    if (options.reachable()) return {};
    std::this_thread::sleep_for(options.probe_interval);
  }
  return err("VPN helper installed but not reachable yet. Try Connect again in a moment.");
}

}  // namespace helper_install

Status vpn_helper_install(const std::optional<fs::path>& resource_dir) {
  return helper_install::install(helper_install::app_options(resource_dir));
}

}  // namespace kivo
