// The two helper commands of the interface: report the helper's state, and install it from the checkout.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  std::filesystem::path source_dir;     // the checkout's backend source folder (config::kSourceDir)
  std::function<bool()> reachable;      // unix_helper::helper_reachable
  int probes = 40;
  std::chrono::milliseconds probe_interval{250};
};

// Options of the running app.
Options app_options();

// source_dir joined with "../scripts/{macos|linux}/install-vpn-helper.sh", not normalised.
std::filesystem::path script_path(const Options& options);

// The text quoted for the shell: every ' becomes '"'"', and the whole is put in single quotes.
std::string shell_quote(std::string_view text);
// An AppleScript string literal: backslashes doubled, double quotes escaped, then quoted.
std::string applescript_string(std::string_view text);
// "do shell script \"bash '…'\" with administrator privileges" for the script.
std::string admin_script(const std::filesystem::path& script);

// Builds kivo-vpn-helper, runs the installation script with administrator rights and waits for
// the helper to answer. Blocks for the build, the prompt and up to `probes` pings.
Status install(const Options& options);

}  // namespace helper_install

// The command: helper_install::install with the app's options.
Status vpn_helper_install();

}  // namespace kivo
