// Small text helpers shared by the modules that parse tool output and protocol text.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// `s` without ASCII white space (blank, tab, CR, LF, FF, VT) at either end.
constexpr std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// `s` with ASCII capitals lowered and every other byte kept (header names, schemes, tool output).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kivo
