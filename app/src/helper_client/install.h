// The two helper commands of the interface: report the helper's state, and install it (shipped files or a checkout's build).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kivo {

struct HelperStatus {
  bool installed = false;             // the installed helper program is a regular file
  bool reachable = false;             // a ping was answered with ok true
  std::optional<std::uint32_t> pid;   // the sing-box the helper reports running
  // Why the helper, though reachable, will not serve this user (with the fix), e.g. "… may not use
  // the VPN helper: … (fix: sudo adduser … kivo)".
  std::optional<std::string> refused;
};

// {"installed":…,"reachable":…,"pid":… or null}, in this order, then "refused" when refused.
Json to_json(const HelperStatus& status);

// `installed_helper` is config::kInstalledHelper in the app. Asks for the pid only when the
// ping was answered, so an absent helper costs one connection attempt.
HelperStatus vpn_helper_status(const std::filesystem::path& installed_helper);
HelperStatus vpn_helper_status();

namespace helper_install {

// How the administrator rights are asked for: osascript's prompt on macOS, pkexec on Linux.
enum class Prompt { MacOS, Linux };

struct Options {
#if defined(__APPLE__)
  Prompt prompt = Prompt::MacOS;
#else
  Prompt prompt = Prompt::Linux;
#endif
  std::filesystem::path script;                // the installation script, run as root
  std::vector<std::string> script_args;        // after the script's path
  std::vector<std::filesystem::path> inputs;   // what it installs from: must exist before the prompt
  std::function<bool()> reachable;             // unix_helper::helper_reachable
  int probes = 40;
  std::chrono::milliseconds probe_interval{250};
};

// The script an installed Kivo ships next to its helper (in the resource folder).
inline constexpr const char* kShippedScript = "install-vpn-helper.sh";

// An installed Kivo: the shipped script enables and starts the shipped helper, sing-box and unit
// where the package put them (`lib_dir`), copying nothing.
Options shipped_options(const std::filesystem::path& lib_dir);
// A development checkout: its script (source_dir joined with "../scripts/{macos|linux}/
// install-vpn-helper.sh", not normalised) installs `built_helper`, which must have been built.
Options checkout_options(const std::filesystem::path& source_dir, const std::filesystem::path& built_helper);
// The running app's: shipped when the resource folder holds the shipped script, else the checkout's.
Options app_options(const std::optional<std::filesystem::path>& resource_dir);

// The text quoted for the shell: every ' becomes '"'"', and the whole is put in single quotes.
std::string shell_quote(std::string_view text);
// An AppleScript string literal: backslashes doubled, double quotes escaped, then quoted.
std::string applescript_string(std::string_view text);
// "do shell script \"bash '…'\" with administrator privileges" for the script and its arguments.
std::string admin_script(const std::filesystem::path& script, const std::vector<std::string>& args = {});

// Runs the installation script with administrator rights and waits for the helper to answer.
// Builds nothing and installs no package: what it installs must already be there. Blocks for
// the prompt and up to `probes` pings, so it runs on a worker, never on the GUI thread.
Status install(const Options& options);

}  // namespace helper_install

// The command: helper_install::install with the app's options.
Status vpn_helper_install(const std::optional<std::filesystem::path>& resource_dir);

}  // namespace kivo
