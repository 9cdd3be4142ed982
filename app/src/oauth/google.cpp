#include "oauth/google.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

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

// One browser request: "not found" for anything but the callback path; a callback that does
// not carry this sign-in's state is refused without ending the wait (any page can send the
// browser to the port); the right one decides.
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
  if (params["state"] != state) {
    answer_and_close(fd, kFailedAnswer);
    return KeepWaiting{};
  }
  if (auto e = params.find("error"); e != params.end()) {
    answer_and_close(fd, kFailedAnswer);
    return err("Google OAuth error: " + e->second + " " + params["error_description"]);
  }
  auto code = params["code"];
  if (code.empty()) return err("Google OAuth did not return a code.");  // closed without an answer
  answer_and_close(fd, kDoneAnswer);
  return Code{code};
}

// A browser connection being read: what came so far and when it must have said it.
struct Pending {
  std::unique_ptr<Fd> fd;
  std::string request;
  Clock::time_point deadline;
};

constexpr std::size_t kRequestLimit = 8192;
constexpr std::size_t kMaxPending = 16;

// Reads what `c` has; true when its request line is complete (or the limit is reached), so it
// can be served, false to keep waiting. Sets `gone` when the peer closed or failed.
bool read_some(Pending& c, bool& gone) {
  char buf[2048];
  ssize_t n = ::recv(c.fd->get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    gone = true;
    return false;
  }
  c.request.append(buf, static_cast<std::size_t>(n));
  return c.request.find('\n') != std::string::npos || c.request.size() >= kRequestLimit;
}

// Serves every browser connection on its own, each with its own time limit, so one that
// says nothing (a preconnect) never holds up the callback, until a callback decides or the
// overall deadline passes.
Result<std::string> wait_for_code(int listener, const std::string& state, Clock::time_point deadline,
                                  std::chrono::milliseconds connection_limit) {
  std::vector<Pending> open;
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) return err(kTimedOut);
    std::erase_if(open, [&](const Pending& c) { return c.deadline <= now; });
    auto until = deadline;
    for (const auto& c : open) until = std::min(until, c.deadline);

    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd->get(), POLLIN, 0});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left.count(), 0, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("OAuth callback wait failed: " + system_error(errno));
    }
    // Connections first: their indices in `fds` follow `open` until something is erased.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      bool gone = false;
      if (read_some(open[i], gone)) {
        auto verdict = serve_request(open[i].fd->get(), open[i].request, state);
        if (auto* code = std::get_if<Code>(&verdict)) return std::move(code->value);
        if (auto* e = std::get_if<Error>(&verdict)) return std::move(*e);
        done.push_back(i);
      } else if (gone) {
        done.push_back(i);
      }
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) open.erase(open.begin() + static_cast<long>(*it));

    if (fds[0].revents != 0) {
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return err("OAuth callback wait failed: " + system_error(errno));
      }
      // A flood of silent connections costs the oldest its place, never the wait.
      if (open.size() >= kMaxPending) open.erase(open.begin());
      open.push_back(Pending{std::make_unique<Fd>(accepted), {}, Clock::now() + connection_limit});
    }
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
  // Without a browser the user can still open the address by hand: the interface shows it, and
  // the listener waits for the callback as it would have.
  if (auto opened = app.open_url(url); !opened) {
    Json payload = Json::object();
    payload["error"] = "open browser: " + opened.error();
    payload["url"] = url;
    app.emit(kBrowserNotOpenedEvent, payload);
  }

  KIVO_TRY(std::string code,
           wait_for_code(listener.get(), state, Clock::now() + settings.wait_limit, settings.connection_limit));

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
