#include "session/core_prep.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "config/build_config.h"
#include "core/utf8.h"
#include "app/shell.h"

namespace kivo {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir(Shell& app) {
  auto dir = app.app_data_dir();
  if (!dir) return err("app data dir: " + dir.error());
  return std::move(dir).value();
}

Result<fs::path> resolve_singbox_bin(Shell& app) {
  SingboxSearch where;
  where.resource_dir = app.resource_dir();
  where.source_dir = config::kSourceDir;
  if (const char* path = std::getenv("PATH")) where.path_env = path;
  return resolve_singbox_bin(where);
}

Result<fs::path> resolve_singbox_bin(const SingboxSearch& where) {
  std::vector<fs::path> candidates;
  if (where.resource_dir) {
    candidates.push_back(*where.resource_dir / "sing-box");
    candidates.push_back(*where.resource_dir / "binaries" / "sing-box");
  }
  const fs::path bins = where.source_dir / "binaries";
  for (const char* name : {"sing-box", "sing-box-aarch64-apple-darwin", "sing-box-x86_64-apple-darwin",
                           "sing-box-x86_64-unknown-linux-gnu", "sing-box-aarch64-unknown-linux-gnu"})
    candidates.push_back(bins / name);

  std::error_code ec;
  for (const auto& c : candidates)
    if (fs::exists(c, ec)) return c;

  if (where.path_env) {
    std::string_view rest = *where.path_env;
    while (true) {
      const auto colon = rest.find(':');
      const fs::path dir(std::string(rest.substr(0, colon)));
      // The helper resolves what it is given against its own working directory, so only
      // absolute PATH entries (never "" or ".") can name the executable it should run.
      if (dir.is_absolute()) {
        const fs::path c = dir / "sing-box";
        if (fs::is_regular_file(c, ec)) return c;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return err(std::string("sing-box binary not found. Run: ") + config::kFetchCommand);
}

Result<std::string> inject_cache_file_path(std::string_view config_text, const fs::path& cache_path) {
  // The plain (std::map) JSON type: members come out in byte order of their keys.
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(config_text);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("parse config: ") + e.what());
  }
  if (!root.is_object()) return err("config root must be an object");

  if (!root.contains("experimental")) root["experimental"] = nlohmann::json::object();
  auto& experimental = root["experimental"];
  if (!experimental.is_object()) return err("experimental must be an object");

  if (!experimental.contains("cache_file")) experimental["cache_file"] = {{"enabled", true}};
  auto& cache_file = experimental["cache_file"];
  if (!cache_file.is_object()) return err("cache_file must be an object");
  cache_file["enabled"] = true;
  cache_file["path"] = utf8_lossy(cache_path.native());

  try {
    return root.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("serialize config: ") + e.what());
  }
}

std::optional<std::string> parse_clash_secret(std::string_view config_text) {
  const auto root = nlohmann::json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  const auto exp = root.find("experimental");
  if (exp == root.end() || !exp->is_object()) return std::nullopt;
  const auto clash = exp->find("clash_api");
  if (clash == exp->end() || !clash->is_object()) return std::nullopt;
  const auto secret = clash->find("secret");
  if (secret == clash->end() || !secret->is_string()) return std::nullopt;
  return secret->get<std::string>();
}

}  // namespace kivo
