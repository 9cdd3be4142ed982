#include "net/exit_ip.h"

#include <cstdlib>

#include "core/text.h"
#include "net/http.h"
#include "session/controller.h"

namespace kivo::net {

std::string default_echo_url() {
  const char* url = std::getenv("KIVO_EXIT_IP_URL");
  return url != nullptr && *url != '\0' ? url : config::kExitIpUrl;
}

std::optional<std::string> query_exit_ip(const ExitIpSettings& settings) {
  auto url = Url::parse(settings.echo_url);
  if (!url) return std::nullopt;
  // The limit covers the headers only; the body has none of its own.
  auto response = HTTP().perform(*url, HttpRequest{}, HttpLimits{std::nullopt, settings.header_limit});
  if (!response) return std::nullopt;
  if (response->status < 200 || response->status > 299) return std::nullopt;
  // A failure while reading the body counts as an empty body.
  std::string text = response->read_error ? std::string() : decode_body(response->body, response->content_type);
  auto trimmed = trim_ascii(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>> fetch_exit_ip(Shell& app, const ExitIpSettings& settings) {
  KIVO_TRY(bool alive, session_alive(app));
  if (!alive) return std::optional<std::string>{};
  return query_exit_ip(settings);
}

}  // namespace kivo::net
