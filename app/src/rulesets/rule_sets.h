// materialize_rule_sets: the shipped rule-set files copied into the data directory, by tag.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace kivo {
class Shell;
}

namespace kivo::rulesets {

struct RuleSetFile {
  const char* tag;
  const char* file;  // in the preset directory's "rule-sets" folder
};

// Processed in this order; each copy is named after its tag.
inline constexpr std::array<RuleSetFile, 9> kRuleSetFiles = {{
    {"geosite-cn", "geosite-geolocation-cn.srs"},
    {"geoip-cn", "geoip-cn.srs"},
    {"geosite-apple", "geosite-apple.srs"},
    {"geosite-openai", "geosite-openai.srs"},
    {"geosite-anthropic", "geosite-anthropic.srs"},
    {"geosite-github", "geosite-github.srs"},
    {"geosite-cursor", "geosite-cursor.srs"},
    {"geosite-huggingface", "geosite-huggingface.srs"},
    {"geosite-microsoft", "geosite-microsoft.srs"},
}};

// Where the shipped presets may be, in order: resource dir + "resources/route-preset",
// resource dir + "route-preset" (both skipped without a resource dir), then
// source dir + "../resources/route-preset" of the development checkout.
std::vector<std::filesystem::path> preset_dir_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                         const std::filesystem::path& source_dir);

// The first candidate holding "locales.json".
std::optional<std::filesystem::path> find_preset_dir(const std::vector<std::filesystem::path>& candidates);

// Copies every shipped file of the table to "<data dir>/rule-sets/<tag>.srs" and maps each
// copied tag to the copy's absolute path. `source_dir` defaults to the build's.
Result<Json> materialize_rule_sets(Shell& app);
Result<Json> materialize_rule_sets(Shell& app, const std::filesystem::path& source_dir);

}  // namespace kivo::rulesets
