// The regions the interface last listed, kept for the shell's completion of `--connect REGION`:
// completing must never ask the network. $XDG_CACHE_HOME/kivo/regions, a line "code<TAB>name" each.
#pragma once

#include <filesystem>

#include "core/json.h"
#include "core/result.h"

namespace kivo::cli {

inline constexpr std::size_t kMaxCachedRegions = 500;

// $XDG_CACHE_HOME/kivo/regions, or ~/.cache/kivo/regions when that is unset, empty or relative.
Result<std::filesystem::path> region_cache_path(const char* xdg_cache_home, const char* home);

// cache_regions {"regions": [{"code", "name"}, …]}: written whole (atomically) or not at all. Codes
// are letters, digits, '-' and '_' (what a shell word can hold unquoted); names have no control
// characters.
Status write_region_cache(const std::filesystem::path& file, const Json& args);

}  // namespace kivo::cli
