// start_google_oauth: Google sign-in through the browser and a loopback redirect (PKCE, S256).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "core/result.h"

namespace kivo {
class Shell;
}

namespace kivo::oauth {

struct GoogleOAuthSettings {
  std::string auth_url = config::kGoogleAuthUrl;
  std::string token_url = config::kGoogleTokenUrl;
  std::chrono::milliseconds wait_limit{180000};  // for the browser to come back
  std::chrono::milliseconds connection_limit{10000};  // for each connection to send its request
};

// Sent to the interface when no browser took the sign-in page: {"error", "url"}. The sign-in goes
// on waiting, so the user can open the address by hand.
inline constexpr const char* kBrowserNotOpenedEvent = "sign-in-browser-not-opened";

// The answers written to the browser, exactly.
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kFailedAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><html><body><p>Sign-in failed. You can close this window.</p></body></html>";
inline constexpr std::string_view kDoneAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><html><body><p>You can close this window and return to Kivo.</p>"
    "<script>window.close()</script></body></html>";

// The authorization endpoint with its nine query parameters, in order.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

// The whole flow: a listener on 127.0.0.1:0, the browser sent to Google, connections served
// side by side until the callback carrying this sign-in's state arrives, the code exchanged
// for the ID token, which is returned.
Result<std::string> start_google_oauth(Shell& app, std::string_view client_id,
                                       const GoogleOAuthSettings& settings = {});

}  // namespace kivo::oauth
