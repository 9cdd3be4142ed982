#include "oauth/google.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "net/http.h"
#include "oauth/oauth.h"
#include "app/shell.h"

namespace kivo::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "Google sign-in timed out. Try again.";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string system_error(int code) { return std::strerror(code); }

// Waits until `fd` is readable or the deadline passes (false).
Result<bool> wait_readable(int fd, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return err(system_error(errno));
  }
}

void answer_and_close(int fd, std::string_view answer) {
  // The browser may be gone already; a failed write changes nothing.
  while (!answer.empty()) {
    ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    answer.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

struct KeepWaiting {};
struct Code {
  std::string value;
};
using Callback = std::variant<KeepWaiting, Code, Error>;

// One browser request: "not found" for anything but the callback path, else the verdict.
Callback serve_request(int fd, std::string_view request, const std::string& state) {
  std::string text = utf8_lossy(request);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The method word is not examined; only the request target is.
  constexpr std::string_view kBlank = " \t\v\f\r";
  auto method_end = line.find_first_of(kBlank);
  auto target_start = method_end == std::string_view::npos ? method_end : line.find_first_not_of(kBlank, method_end);
  std::string_view target;
  if (target_start != std::string_view::npos) {
    target = line.substr(target_start);
    target = target.substr(0, target.find_first_of(kBlank));
  }
  if (target.size() < 13 || target.substr(0, 13) != "/oauth/google") {
    answer_and_close(fd, kNotFoundAnswer);
    return KeepWaiting{};
  }
  auto q = target.find('?');
  auto params = parse_form(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  if (auto e = params.find("error"); e != params.end()) {
    answer_and_close(fd, kFailedAnswer);
    return err("Google OAuth error: " + e->second + " " + params["error_description"]);
  }
  if (params["state"] != state) {
    answer_and_close(fd, kFailedAnswer);
    return err("Google OAuth state mismatch.");
  }
  auto code = params["code"];
  if (code.empty()) return err("Google OAuth did not return a code.");  // closed without an answer
  answer_and_close(fd, kDoneAnswer);
  return Code{code};
}

// Serves connections one at a time until a callback decides, within the deadline.
Result<std::string> wait_for_code(int listener, const std::string& state, Clock::time_point deadline) {
  while (true) {
    auto ready = wait_readable(listener, deadline);
    if (!ready) return err("OAuth callback wait failed: " + ready.error());
    if (!*ready) return err(kTimedOut);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return err("OAuth callback wait failed: " + system_error(errno));
    }
    Fd conn(accepted);
    auto readable = wait_readable(conn.get(), deadline);
    if (!readable) return std::move(readable).take_error();
    if (!*readable) return err(kTimedOut);
    char buf[8192];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0) return err(system_error(errno));
    auto verdict = serve_request(conn.get(), std::string_view(buf, static_cast<std::size_t>(n)), state);
    if (auto* code = std::get_if<Code>(&verdict)) return std::move(code->value);
    if (auto* e = std::get_if<Error>(&verdict)) return std::move(*e);
  }
}

std::string json_reason(const std::exception& e) {
  // "[json.exception.parse_error.101] parse error at …": the bracketed tag says nothing to a user.
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// The token endpoint's answer: `id_token`, `error`, `error_description`, each an optional text.
Result<std::string> read_token_answer(const net::HttpResponse& answer) {
  if (answer.read_error) return err("Google token response: " + *answer.read_error);
  Json body;
  try {
    body = Json::parse(answer.body);
  } catch (const Json::exception& e) {
    return err("Google token response: " + json_reason(e));
  }
  if (!body.is_object()) return err("Google token response: expected an object");
  std::optional<std::string> fields[3];
  const char* names[3] = {"id_token", "error", "error_description"};
  for (int i = 0; i < 3; ++i) {
    auto it = body.find(names[i]);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return err(std::string("Google token response: `") + names[i] + "` is not a string");
    fields[i] = it->get<std::string>();
  }
  auto& [id_token, error, description] = fields;
  if (error)
    return err("Google token error (" + net::status_with_reason(answer.status) + "): " + *error + " " +
               description.value_or(""));
  if (!id_token) return err("Google did not return an id_token.");
  return *id_token;
}

}  // namespace

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
  std::string url(endpoint);
  std::string query = form_encode({
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
      {"access_type", "online"},
      {"prompt", "select_account"},
  });
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  return url + query;
}

Result<std::string> start_google_oauth(Shell& app, std::string_view client_id_arg,
                                       const GoogleOAuthSettings& settings) {
  std::string client_id(trim_ascii(client_id_arg));
  if (client_id.empty()) return err("Google client ID is not configured.");

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return err("bind loopback: " + system_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return err("local_addr: " + system_error(errno));

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/oauth/google";
  KIVO_TRY(std::string verifier, random_url_safe(32));
  KIVO_TRY(std::string state, random_url_safe(16));
  std::string challenge = pkce_challenge(verifier);

  std::string url = authorization_url(settings.auth_url, client_id, redirect_uri, challenge, state);
  if (auto opened = app.open_url(url); !opened) return err("open browser: " + opened.error());

  KIVO_TRY(std::string code, wait_for_code(listener.get(), state, Clock::now() + settings.wait_limit));

  // A client of its own for this one exchange; the listener stays open until the end.
  auto token_url = net::Url::parse(settings.token_url);
  if (!token_url) return err("Google token exchange: " + token_url.error());
  net::HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_encode({
      {"client_id", client_id},
      {"code", code},
      {"code_verifier", verifier},
      {"grant_type", "authorization_code"},
      {"redirect_uri", redirect_uri},
  });
  net::Http client;
  auto answer = client.perform(*token_url, request);
  if (!answer) return err("Google token exchange: " + answer.error());
  return read_token_answer(*answer);
}

}  // namespace kivo::oauth
