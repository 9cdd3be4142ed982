// The helper's check of a sing-box configuration: strict JSON, and only the members and types the
// interface's configuration builder writes (the table in config_allowlist.cpp).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace kivo::unix_main {

// A root service reads at most this much of a configuration (the builder's are about 100 KB).
inline constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

struct ConfigRules {
  // Canonical data folder of the user: every file the configuration names lies below it. Relative
  // paths are taken from sing-box's working folder, which lies inside it.
  std::string data_dir;
};

// Parses `bytes` strictly (UTF-8, no comments, no trailing commas, no repeated member, at most
// kMaxConfigBytes) and walks it against the allowlist, without recursion, building the checked
// value in the same pass: the one parse every part of the helper reads (config_facts.h). Errors:
//   "configuration is too large"
//   "configuration is not valid JSON: {what, where}"
//   "configuration member repeated: {member}"
//   "configuration member not allowed: {member}"          (unknown member, or nested too deep)
//   "configuration member not allowed: {member}.type \"{value}\""   (unknown type)
//   "configuration member not allowed: {member} with type \"{value}\"" (read before the type)
//   "configuration member missing: {object}.type"
//   "configuration value not allowed: {member}: {why}"    (wrong kind, bad file, address or URL)
// where {member} reads like `outbounds[2].type`.
Result<nlohmann::json> check_config(std::string_view bytes, const ConfigRules& rules);

}  // namespace kivo::unix_main
