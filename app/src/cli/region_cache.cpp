#include "cli/region_cache.h"

#include <system_error>

#include "core/file.h"
#include "core/utf8.h"

namespace kivo::cli {

Result<std::filesystem::path> region_cache_path(const char* xdg_cache_home, const char* home) {
  if (xdg_cache_home && *xdg_cache_home == '/') return std::filesystem::path(xdg_cache_home) / "kivo" / "regions";
  if (!home || *home != '/') return err("no home folder to keep the region list in");
  return std::filesystem::path(home) / ".cache" / "kivo" / "regions";
}

Status write_region_cache(const std::filesystem::path& file, const Json& args) {
  auto bad = [](const std::string& why) { return err("invalid args `regions` for command `cache_regions`: " + why); };
  if (!args.is_object() || !args.contains("regions") || !args.at("regions").is_array()) return bad("expected a list");
  const Json& list = args.at("regions");
  if (list.size() > kMaxCachedRegions) return bad("at most " + std::to_string(kMaxCachedRegions) + " regions");
  std::string text;
  for (const Json& r : list) {
    if (!r.is_object() || !r.contains("code") || !r.contains("name") || !r.at("code").is_string() || !r.at("name").is_string())
      return bad("each region is {\"code\": text, \"name\": text}");
    const std::string code = r.at("code").get<std::string>();
    const std::string name = r.at("name").get<std::string>();
    if (code.empty() || code.size() > 32) return bad("a code of 1 to 32 characters");
    for (char c : code)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return bad("a code of letters, digits, '-' and '_'");
    if (name.size() > 200 || !is_valid_utf8(name)) return bad("a name of at most 200 bytes of UTF-8");
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f) return bad("a name without control characters");
    text += code + "\t" + name + "\n";
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return err("cannot make " + file.parent_path().string() + ": " + ec.message());
  return write_file_atomically(file.string(), text, 0644);
}

}  // namespace kivo::cli
