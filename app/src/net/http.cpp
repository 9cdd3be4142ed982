#include "net/http.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "core/text.h"
#include "core/utf8.h"

namespace kivo::net {
namespace {

void ensure_curl_global() {
  // curl_global_init is not safe to race with itself; a function-local static serialises it.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Header names are tokens; values may hold visible characters, blanks and tabs, never a
// line break or another control character (those would smuggle further headers).
Status validate_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return err("invalid HTTP header name");
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return err("invalid HTTP header value for " + name);
  }
  return {};
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == ascii_lower(name); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  HttpResponse* response = nullptr;
  bool headers_done = false;
  bool stopped = false;  // the sink had enough
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    // The blank line after a final (not 1xx) status ends the headers.
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) ex->headers_done = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headers_done = true;
  std::string_view piece(data, size * count);
  if (ex->sink && *ex->sink) {
    if (!(*ex->sink)(piece)) {
      ex->stopped = true;
      return 0;  // makes curl abandon the transfer and drop the connection
    }
    return piece.size();
  }
  ex->response->body.append(piece);
  return piece.size();
}

std::string describe(CURLcode code, const char* errbuf) {
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(code);
}

}  // namespace

// ---- Url ----

Result<Url> Url::parse(std::string_view text) {
  ensure_curl_global();
  Url url;
  url.handle_ = curl_url();
  if (!url.handle_) return err("out of memory");
  // No flags: the URL must be absolute with a scheme libcurl knows.
  std::string owned(text);
  if (CURLUcode rc = curl_url_set(url.handle_, CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return err(curl_url_strerror(rc));

  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(url.handle_, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  url.scheme_ = ascii_lower(get(CURLUPART_SCHEME).value_or(""));
  auto host = get(CURLUPART_HOST);
  if (!host || host->empty()) return err("No host part in the URL");
  // libcurl keeps the host's case; write the lower-cased host back so that the handle
  // the request uses holds exactly the host that was judged.
  url.host_ = ascii_lower(*host);
  if (url.host_ != *host) {
    if (CURLUcode rc = curl_url_set(url.handle_, CURLUPART_HOST, url.host_.c_str(), 0); rc != CURLUE_OK)
      return err(curl_url_strerror(rc));
  }
  url.has_user_info_ = get(CURLUPART_USER).has_value() || get(CURLUPART_PASSWORD).has_value();
  return url;
}

Url::Url(Url&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      scheme_(std::move(other.scheme_)),
      host_(std::move(other.host_)),
      has_user_info_(other.has_user_info_) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    if (handle_) curl_url_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    scheme_ = std::move(other.scheme_);
    host_ = std::move(other.host_);
    has_user_info_ = other.has_user_info_;
  }
  return *this;
}

Url::~Url() {
  if (handle_) curl_url_cleanup(handle_);
}

// ---- Http ----

struct Http::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

namespace {
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}
}  // namespace

Http::Http() : locks_(std::make_unique<Locks>()) {
  ensure_curl_global();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_->mutexes);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Http::~Http() {
  if (share_) curl_share_cleanup(share_);
}

Result<HttpResponse> Http::perform(const Url& url, const HttpRequest& request, const HttpLimits& limits,
                                   const BodySink& sink) {
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) -> Status {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return err("out of memory");
    (void)header_list.release();
    header_list.reset(next);
    return {};
  };
  for (const auto& [name, value] : request.headers) {
    KIVO_CHECK(validate_header(name, value));
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    KIVO_CHECK(add_header(value.empty() ? name + ";" : name + ": " + value));
  }
  // libcurl's own additions the caller did not ask for.
  if (!has_header(request.headers, "Content-Type")) KIVO_CHECK(add_header("Content-Type:"));
  if (!has_header(request.headers, "Expect")) KIVO_CHECK(add_header("Expect:"));

  std::unique_ptr<CURL, EasyDeleter> easy_owner(curl_easy_init());
  CURL* easy = easy_owner.get();
  if (!easy) return err("out of memory");
  HttpResponse response;
  Exchange ex{easy, &sink, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_CURLU, url.handle());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // No body, but the length is stated as zero: these methods expect one, and servers
    // may refuse a request that leaves its length open.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  CURLM* multi = curl_multi_init();
  if (!multi) return err("out of memory");
  curl_multi_add_handle(multi, easy);

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<std::string> timed_out;
  std::optional<std::string> multi_error;
  int running = 1;
  while (true) {
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (!running) break;
    auto wait = std::chrono::milliseconds(1000);
    auto left_of = [&](std::chrono::milliseconds limit) {
      return std::chrono::ceil<std::chrono::milliseconds>(start + limit - clock::now());
    };
    if (limits.total) {
      auto left = left_of(*limits.total);
      if (left.count() <= 0) {
        timed_out = "Operation timed out after " + std::to_string(limits.total->count()) + " milliseconds";
        break;
      }
      wait = std::min(wait, left);
    }
    if (limits.headers && !ex.headers_done) {
      auto left = left_of(*limits.headers);
      if (left.count() <= 0) {
        timed_out = "No answer within " + std::to_string(limits.headers->count()) + " milliseconds";
        break;
      }
      wait = std::min(wait, left);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  if (!timed_out && !multi_error) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* content_type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type) response.content_type = content_type;
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);

  std::optional<std::string> failure;
  if (timed_out) {
    failure = timed_out;
  } else if (multi_error) {
    failure = multi_error;
  } else if (code != CURLE_OK && !(ex.stopped && code == CURLE_WRITE_ERROR)) {
    failure = describe(code, errbuf);
  }
  if (failure && !ex.headers_done) return err(*failure);
  response.status = static_cast<int>(status);
  response.read_error = failure;
  return response;
}

Http& HTTP() {
  // Never destroyed: tasks may still use it while the process exits.
  static Http* instance = new Http();
  return *instance;
}

// ---- texts ----

std::string status_with_reason(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

namespace {

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto end = content_type.find(';', pos);
    auto param = trim_ascii(content_type.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
      auto value = trim_ascii(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(value);
    }
  }
  return {};
}

std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
  // Browsers read these labels as windows-1252; so does this decoder.
  std::string from = charset;
  if (from == "iso-8859-1" || from == "latin1" || from == "us-ascii" || from == "ascii") from = "WINDOWS-1252";
  if (from == "utf-16") from = "UTF-16LE";
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string in(bytes);
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char buf[4096];
  while (in_left > 0) {
    char* out_ptr = buf;
    size_t out_left = sizeof buf;
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buf, static_cast<size_t>(out_ptr - buf));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable or cut sequence: one replacement character, then go on.
      out.append("\xEF\xBF\xBD");
      ++in_ptr;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto text = decode_with_iconv(bytes, charset)) return *text;
  }
  return utf8_lossy(bytes);
}

}  // namespace kivo::net
