// Which addresses belong to the interface's own origin, and what the web view does with every other one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// "scheme://host[:port]" with scheme and host in lower case and a default port dropped; none for
// addresses without an authority (about:, data:, mailto:). A blob: address has its creator's origin.
std::optional<std::string> origin_of(std::string_view uri);

bool is_same_origin(std::string_view uri, std::string_view own_origin);

enum class Navigation {
  Allow,          // stays inside the interface
  Block,          // ignored, nothing else happens
  OpenInBrowser,  // ignored here, handed to the default browser
};

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;      // window.open, target=_blank
  bool user_initiated = false;  // a link click or another user gesture
};

// The web view never leaves its own origin and never opens a second window. Web and mail addresses
// go to the default browser when asked for as a new window (window.open, target=_blank) or by the
// user's click; any other navigation away is blocked.
Navigation decide_navigation(const NavigationRequest& request, std::string_view own_origin);

// Whether the interface is loaded from the development server instead of the embedded files: only
// in a development build, and only when KIVO_DEV (`kivo_dev`, may be null) is set to anything but
// "" or "0". The development server is another origin, which the bridge then serves.
bool use_development_server(bool development_build, const char* kivo_dev);

}  // namespace kivo
