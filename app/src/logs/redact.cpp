#include "logs/redact.h"

#include <functional>
#include <regex>

namespace kivo {
namespace {

using Rewrite = std::function<std::string(const std::smatch&)>;

std::string replace_each(const std::string& text, const std::regex& re, const Rewrite& rewrite) {
  std::string out;
  auto last = text.cbegin();
  for (auto it = std::sregex_iterator(text.cbegin(), text.cend(), re); it != std::sregex_iterator(); ++it) {
    out.append(last, (*it)[0].first);
    out += rewrite(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase;
// The names of secrets, as the interface lists them; JSON members add "token", assignments
// "deviceToken".
#define KIVO_SECRET_NAMES \
  "password|serverPassword|userPassword|clientPrivateKey|deviceSecret|idToken|private_key|accessToken|refreshToken|secret"

const std::regex& header() {
  static const std::regex re("(Authorization|X-Device-Token)[ \\t]*:[ \\t]*[^\\n\\r]*", kIcase);
  return re;
}
const std::regex& bearer() {
  static const std::regex re("\\bBearer\\s+[A-Za-z0-9\\-._~+/]+=*", kIcase);
  return re;
}
const std::regex& jwt() {
  static const std::regex re("\\beyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+", std::regex::ECMAScript);
  return re;
}
const std::regex& json_member() {
  static const std::regex re("(\"(?:" KIVO_SECRET_NAMES "|token)\"[ \\t]*:[ \\t]*\")((?:[^\"\\\\]|\\\\.)*)(\")", kIcase);
  return re;
}
const std::regex& assignment() {
  static const std::regex re("\\b(" KIVO_SECRET_NAMES "|deviceToken)[ \\t]*=[ \\t]*\\S+", kIcase);
  return re;
}
const std::regex& email() {
  static const std::regex re("([A-Za-z0-9._%+-]+)@([A-Za-z0-9.-]+\\.[A-Za-z]{2,})", std::regex::ECMAScript);
  return re;
}

#undef KIVO_SECRET_NAMES

}  // namespace

std::string redact_secrets(std::string_view input) {
  std::string text(input);
  text = replace_each(text, header(), [](const std::smatch& m) { return m.str(1) + ": [REDACTED]"; });
  text = replace_each(text, bearer(), [](const std::smatch&) { return std::string("Bearer [REDACTED]"); });
  text = replace_each(text, jwt(), [](const std::smatch&) { return std::string("[REDACTED_JWT]"); });
  text = replace_each(text, json_member(), [](const std::smatch& m) { return m.str(1) + "[REDACTED]" + m.str(3); });
  text = replace_each(text, assignment(), [](const std::smatch& m) { return m.str(1) + "=[REDACTED]"; });
  text = replace_each(text, email(), [](const std::smatch& m) {
    const std::string local = m.str(1);
    return (local.size() == 1 ? std::string("*") : local.substr(0, 1) + "***") + "@" + m.str(2);
  });
  return text;
}

}  // namespace kivo
