#include "net/country.h"

#include <cstdlib>
#include <string_view>

#include "core/utf8.h"

namespace kivo::net {
namespace {

std::optional<std::string> region_of(std::string value) {
  value = value.substr(0, value.find('.'));
  for (char& c : value)
    if (c == '-') c = '_';
  auto first = value.find('_');
  if (first == std::string::npos) return std::nullopt;
  // Only the second piece counts: "zh_Hans_CN" has the script there and gives nothing.
  auto second = value.substr(first + 1, value.find('_', first + 1) - (first + 1));
  // ASCII only, whatever locale the process runs in.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (char& c : second)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (second.size() == 2 && letter(second[0]) && letter(second[1])) return second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> detect_country_iso(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    if (auto region = region_of(*value)) return region;
  }
  return std::nullopt;
}

std::optional<std::string> detect_country_iso() {
  return detect_country_iso([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace kivo::net
