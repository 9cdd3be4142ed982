// api_fetch: the interface's service API requests relayed through the backend's HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "core/json.h"
#include "core/result.h"
#include "net/http.h"

namespace kivo::net {

struct ApiFetchSettings {
  std::string api_host = config::kApiHost;  // the one host reached over https
};

struct ApiFetchResponse {
  std::uint16_t status = 0;
  std::string body;
};

Json to_json(const ApiFetchResponse& response);

// Parses `url` and accepts it only for http to "localhost"/"127.0.0.1" or https to the API
// host. Errors: the parser's description, or "api_fetch: URL not allowed".
Result<Url> check_api_url(std::string_view url, const ApiFetchSettings& settings = {});

// Refuses a header the client must own (Content-Length, Transfer-Encoding, Host, Connection
// and the other framing and hop-by-hop names, in any case): "api_fetch: header not allowed: {name}".
Status check_api_headers(const HeaderList& headers);

// The URL check, then the method check ("unsupported HTTP method: {METHOD}"), then the header
// check, then the exchange (whose client refuses names that are not tokens and values with
// line breaks or other control characters). Every HTTP status is a success; the body is decoded by the answer's charset.
Result<ApiFetchResponse> api_fetch(std::string_view method, std::string_view url, const HeaderList& headers,
                                   const std::optional<std::string>& body, const ApiFetchSettings& settings = {});

}  // namespace kivo::net
