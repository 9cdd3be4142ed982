#include "window/web_origin.h"

#include <algorithm>
#include <cctype>

namespace kivo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string_view scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || !valid_scheme(uri.substr(0, colon))) return {};
  return uri.substr(0, colon);
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
  std::string scheme = lower(scheme_of(uri));
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (scheme == "blob") return origin_of(rest);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are not part of the origin.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string host_port = lower(authority);
  auto colon = host_port.rfind(':');
  bool has_port = colon != std::string::npos && host_port.find(']', colon) == std::string::npos;
  if (has_port) {
    std::string port = host_port.substr(colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") || port.empty())
      host_port.erase(colon);
  }
  return scheme + "://" + host_port;
}

bool is_same_origin(std::string_view uri, std::string_view own_origin) {
  auto origin = origin_of(uri);
  return origin && *origin == own_origin;
}

Navigation decide_navigation(const NavigationRequest& request, std::string_view own_origin) {
  if (!request.new_window) {
    if (is_same_origin(request.uri, own_origin)) return Navigation::Allow;
    // Empty documents the interface itself creates inherit its origin.
    if (request.uri == "about:blank" || request.uri == "about:srcdoc") return Navigation::Allow;
  }
  // Only the interface's own page can ask for a new window, so its requests go to the browser even
  // after an await has used up the click. A navigation of the window itself without a user's click
  // may come from a subframe (which the view cannot tell apart): it is blocked.
  if (!request.new_window && !request.user_initiated) return Navigation::Block;
  std::string scheme = lower(scheme_of(request.uri));
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return Navigation::OpenInBrowser;
  return Navigation::Block;
}

bool use_development_server(bool development_build, const char* kivo_dev) {
  if (!development_build || !kivo_dev) return false;
  std::string_view value(kivo_dev);
  return !value.empty() && value != "0";
}

}  // namespace kivo
