// Secrets taken out of log text shown outside the Logs screen, by the rules that screen applies.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The Logs screen's redaction (ui/src/logs/sanitize.ts), rule for rule and in the same order:
// header lines, bearer tokens, JSON Web Tokens, secret JSON members, secret assignments, e-mail
// local parts. Both sides are checked against one table of cases (redaction-cases.json).
std::string redact_secrets(std::string_view text);

}  // namespace kivo
