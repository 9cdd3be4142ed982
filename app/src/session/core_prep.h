// Where sing-box and the per-user files live, and the backend's completion of the configuration text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo {

class Shell;

// Fixed names inside the application data directory.
inline constexpr const char* kConfigFileName = "sing-box.json";
inline constexpr const char* kLogFileName = "sing-box.log";
inline constexpr const char* kCacheFileName = "cache.db";
inline constexpr const char* kDnsServiceFileName = "dns-service.txt";
inline constexpr const char* kRuleSetsDirName = "rule-sets";

// The per-user application data directory; not created here. Error: "app data dir: {e}".
Result<std::filesystem::path> app_data_dir(Shell& app);

// Where the search for the sing-box executable looks; the app fills it from the shell,
// the build and the environment, tests fill it by hand.
struct SingboxSearch {
  std::optional<std::filesystem::path> resource_dir;  // none: candidates 1 and 2 are skipped
  std::filesystem::path source_dir;                   // the checkout's backend source folder
  std::optional<std::string> path_env;                // value of PATH; none when unset
};

// The sing-box executable, as found (not canonical), searched afresh on every call.
// Error: "sing-box binary not found. Run: {fetch command}".
Result<std::filesystem::path> resolve_singbox_bin(Shell& app);
Result<std::filesystem::path> resolve_singbox_bin(const SingboxSearch& where);

// Sets experimental.cache_file to {"enabled": true, "path": cache_path, …} and writes the
// configuration back with two-space indentation, keys in byte order, no final line feed.
Result<std::string> inject_cache_file_path(std::string_view config_text, const std::filesystem::path& cache_path);

// experimental.clash_api.secret when it is a JSON string; nothing otherwise. Never fails.
std::optional<std::string> parse_clash_secret(std::string_view config_text);

}  // namespace kivo
