// The backend's HTTP client (libcurl): parsed URLs, one exchange with limits, and the shared `HTTP`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

struct Curl_URL;  // CURLU

namespace kivo::net {

// An absolute URL as libcurl parsed it, scheme and host lower-cased. The request is sent
// with this very handle, so whatever was judged from it is what the request reaches.
class Url {
 public:
  // Error: the parser's description of the fault.
  static Result<Url> parse(std::string_view text);

  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // IPv6 literals keep their brackets
  bool has_user_info() const { return has_user_info_; }
  Curl_URL* handle() const { return handle_; }

 private:
  Url() = default;
  Curl_URL* handle_ = nullptr;
  std::string scheme_;
  std::string host_;
  bool has_user_info_ = false;
};

// Header name/value pairs, sent in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  HeaderList headers;
  std::optional<std::string> body;  // none: no body at all
};

struct HttpLimits {
  std::optional<std::chrono::milliseconds> total;    // the whole exchange, body included
  std::optional<std::chrono::milliseconds> headers;  // until the status line and headers are in
};

struct HttpResponse {
  int status = 0;
  std::string content_type;  // the Content-Type header, empty when none
  std::string body;          // raw bytes, unless a sink took them
  // Set when the status and headers arrived but reading the body failed afterwards.
  std::optional<std::string> read_error;
};

// Receives the body piece by piece; returning false stops reading (not a failure).
using BodySink = std::function<bool(std::string_view piece)>;

// An HTTP client whose exchanges share one connection cache (safe across threads).
class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // One exchange. Fails (with libcurl's description) when the request cannot be sent, no
  // answer arrives, or a limit passes before the headers are in; any status is an answer.
  Result<HttpResponse> perform(const Url& url, const HttpRequest& request, const HttpLimits& limits = {},
                               const BodySink& sink = {});

 private:
  struct Locks;
  void* share_ = nullptr;  // CURLSH
  std::unique_ptr<Locks> locks_;
};

// HTTP: the process-wide client, created on first use.
Http& HTTP();

// "404 Not Found"; the bare number for a code without a standard phrase.
std::string status_with_reason(int status);

// The body as text in the character set of `content_type` (UTF-8 when none is named or
// the name is unknown); bytes that cannot be decoded become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);


}  // namespace kivo::net
