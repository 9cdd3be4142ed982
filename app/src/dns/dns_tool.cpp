#include "dns/dns_tool.h"

namespace kivo {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::string start_failure_message(const std::string& run_error, const std::string& program) {
  const std::string prefix = program + ": ";
  return starts_with(run_error, prefix) ? run_error.substr(prefix.size()) : run_error;
}

}  // namespace kivo
