#include "net/api_fetch.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kivo::net {

Json to_json(const ApiFetchResponse& response) {
  Json out = Json::object();
  out["status"] = response.status;
  out["body"] = response.body;
  return out;
}

Result<Url> check_api_url(std::string_view url, const ApiFetchSettings& settings) {
  KIVO_TRY(Url parsed, Url::parse(url));
  // libcurl and the WHATWG rules part ways on "\" and on user-info ("a\@b", "a@b"), and
  // libcurl would turn user-info into an Authorization header of its own: neither is ever
  // needed to reach the service, so both are refused before the host is judged.
  bool ambiguous = url.find('\\') != std::string_view::npos || parsed.has_user_info();
  bool local = parsed.scheme() == "http" && (parsed.host() == "localhost" || parsed.host() == "127.0.0.1");
  bool service = parsed.scheme() == "https" && parsed.host() == settings.api_host;
  if (ambiguous || !(local || service)) return err("api_fetch: URL not allowed");
  return parsed;
}

Status check_api_headers(const HeaderList& headers) {
  // These decide where a request ends or what becomes of the connection: the client sets them
  // from the body it sends, and a caller's copy could make the server read a second request.
  // (Names that are not tokens and values with line breaks are refused by the client itself.)
  static constexpr std::array<std::string_view, 10> kClientOwned = {
      "content-length", "transfer-encoding", "host", "connection", "keep-alive",
      "proxy-connection", "te", "trailer", "upgrade", "expect"};
  for (const auto& header : headers)
    if (std::find(kClientOwned.begin(), kClientOwned.end(), ascii_lower(header.first)) != kClientOwned.end())
      return err("api_fetch: header not allowed: " + header.first);
  return {};
}

Result<ApiFetchResponse> api_fetch(std::string_view method, std::string_view url, const HeaderList& headers,
                                   const std::optional<std::string>& body, const ApiFetchSettings& settings) {
  KIVO_TRY(Url parsed, check_api_url(url, settings));
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), upper) == kMethods.end())
    return err("unsupported HTTP method: " + upper);
  KIVO_CHECK(check_api_headers(headers));

  HttpRequest request{upper, headers, body};
  KIVO_TRY(HttpResponse response, HTTP().perform(parsed, request));
  if (response.read_error) return err(*response.read_error);
  return ApiFetchResponse{static_cast<std::uint16_t>(response.status),
                          decode_body(response.body, response.content_type)};
}

}  // namespace kivo::net
