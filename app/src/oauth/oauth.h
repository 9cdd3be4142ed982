// The PKCE values and query-string helpers of the Google sign-in flow.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kivo::oauth {

// RFC 4648 URL-safe alphabet, no "=" padding.
std::string base64url(std::string_view bytes);

// `n` bytes from the cryptographically secure source, as base64url.
Result<std::string> random_url_safe(std::size_t n);

// base64url(SHA-256(verifier)), the S256 code challenge.
std::string pkce_challenge(std::string_view verifier);

// A query string as a map: pieces split at "&", each at its first "="; empty names skipped;
// names and values percent-decoded ("+" stays "+"; text whose decoded bytes are not UTF-8
// stays as it was); a later name replaces an earlier one.
std::map<std::string, std::string> parse_form(std::string_view query);

// application/x-www-form-urlencoded, fields in the given order ("a b" gives "a+b").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kivo::oauth
