// Finds the file paths inside a sing-box configuration and requires each to lie in the allowed
// directory, so a configuration cannot make sing-box write or read files elsewhere.
#pragma once

#include <cstdio>
#include <string>

#include "core/result.h"

namespace kivo::unix_main {

struct ConfigPathRules {
  std::string base_dir;         // where relative paths start (sing-box's working directory)
  std::string allowed_dir;      // canonical allowed directory
  std::string allowed_dir_text; // as named in messages
};

// Reads the configuration from `in` (JSON, comments allowed as sing-box allows them) and checks
// the paths it names: log.output, experimental.cache_file.path, experimental.clash_api.external_ui,
// route.rule_set[].path, dns.servers[].path of "hosts" servers, and anywhere any member whose name
// ends in "_path" (certificates, keys, ECH files, …) or is "data_directory"/"state_directory".
// Member names match case-insensitively, as sing-box reads them.
// Errors: "config is not valid JSON",
//         "config {member}: path {value} is outside allowed dir {dir}",
//         "config {member}: canonicalize {value}: {system message}".
Status check_config_paths(std::FILE* in, const ConfigPathRules& rules);
Status check_config_paths(const std::string& text, const ConfigPathRules& rules);

}  // namespace kivo::unix_main
