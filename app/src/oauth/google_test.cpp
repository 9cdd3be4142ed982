/*
 * Runs `start_google_oauth` end to end on a worker thread while the test plays the browser with
 * raw loopback sockets. `FakeShell` records the URL the flow asks to open, and `read_opened` takes
 * the listener's port and this sign-in's state from it, both needed to send callbacks. A
 * `LoopbackServer` plays the token endpoint, answering whatever `token_answer` holds and recording
 * each request. Most tests follow the same order: start the flow, wait for the URL, connect to the
 * port, then collect the future.
 */
#include "oauth/google.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fake_shell.h"
#include "testing_server.h"
#include "oauth/oauth.h"

namespace kivo::oauth {
namespace {

using namespace std::chrono_literals;
using net::testing::http_answer;
using net::testing::LoopbackServer;

// Plays a browser's spare connection: connected, saying nothing. -1 when the connect fails.
int connect_silent(std::uint16_t port) {
  // The caller owns the returned descriptor and must close it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Plays the browser: one request on a fresh connection, everything the listener answers.
std::optional<std::string> browser_get(std::uint16_t port, const std::string& target) {
  // Reads until the listener closes its side, which `answer_and_close` does after each answer; a
  // callback that ends the flow without an answer yields "", and only a failed connect yields
  // none, which later tests use to show the listener is gone.
  int fd = connect_silent(port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// The parameters of the authorization URL the shell was asked to open.
struct Opened {
  std::string endpoint;
  std::vector<std::string> names;  // in order
  std::map<std::string, std::string> params;
  std::uint16_t port = 0;
};

Opened read_opened(const std::string& url) {
  Opened o;
  auto q = url.find('?');
  o.endpoint = url.substr(0, q);
  std::string query = url.substr(q + 1);
  // Names are split from the raw query so their order can be checked; `parse_form` then decodes
  // the values.
  for (std::size_t pos = 0; pos <= query.size();) {
    auto amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    o.names.push_back(piece.substr(0, piece.find('=')));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  o.params = parse_form(query);
  auto redirect = o.params["redirect_uri"];
  auto colon = redirect.rfind(':');
  o.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
  return o;
}

class GoogleFlow : public ::testing::Test {
 protected:
  // The token endpoint stand-in answers `token_answer` and records what it was sent.
  std::string token_answer = http_answer(200, "OK", R"({"id_token":"id.tok.en","access_token":"a"})",
                                         {{"Content-Type", "application/json"}});
  // Declared after `token_answer`, so that member is built first; the handler reads it through
  // `this` on each request, which lets a case change it before starting the flow.
  LoopbackServer token_server{[this](const auto&, auto& conn) { conn.send(token_answer); }};
  ::kivo::testing::FakeShell app;

  GoogleOAuthSettings settings(std::chrono::milliseconds wait = 10s) {
    // The authorization endpoint is only handed to the shell to open, never requested by the flow;
    // `connection_limit` keeps its 10 s default.
    return {"http://127.0.0.1:9/o/oauth2/v2/auth", token_server.base() + "/token", wait};
  }

  // Starts the flow and returns it with the URL the "browser" received.
  std::pair<std::future<Result<std::string>>, Opened> start(std::string client_id = "  client-1.apps  ") {
    // `std::launch::async` gives the flow its own thread, since it blocks in its wait until the
    // test's browser calls back; the padded client id checks the trimming.
    auto flow = std::async(std::launch::async, [this, client_id] {
      return start_google_oauth(app, client_id, settings());
    });
    auto url = app.wait_for_url(5s);
    EXPECT_TRUE(url.has_value());
    return {std::move(flow), read_opened(url.value_or("x?redirect_uri=:0"))};
  }
};

TEST_F(GoogleFlow, AnswersHaveTheirExactSizes) {
  // These pin the byte counts of the three answers, so any edit to their text must update the
  // numbers here.
  EXPECT_EQ(kNotFoundAnswer.size(), 45u);
  EXPECT_EQ(kFailedAnswer.size(), 177u);
  EXPECT_EQ(kDoneAnswer.size(), 202u);
}

TEST_F(GoogleFlow, SignsInThroughTheBrowserAndTheTokenEndpoint) {
  auto [flow, opened] = start();
  EXPECT_EQ(opened.endpoint, "http://127.0.0.1:9/o/oauth2/v2/auth");
  EXPECT_EQ(opened.names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                    "code_challenge", "code_challenge_method", "state", "access_type",
                                                    "prompt"}));
  EXPECT_EQ(opened.params["client_id"], "client-1.apps");
  EXPECT_EQ(opened.params["redirect_uri"], "http://127.0.0.1:" + std::to_string(opened.port) + "/oauth/google");
  EXPECT_EQ(opened.params["response_type"], "code");
  EXPECT_EQ(opened.params["scope"], "openid+email+profile");  // "+" is kept by parse_form
  EXPECT_EQ(opened.params["code_challenge_method"], "S256");
  EXPECT_EQ(opened.params["access_type"], "online");
  EXPECT_EQ(opened.params["prompt"], "select_account");
  // The state and the PKCE challenge have fixed lengths, 22 and 43 characters.
  EXPECT_EQ(opened.params["state"].size(), 22u);
  EXPECT_EQ(opened.params["code_challenge"].size(), 43u);

  // A favicon request first gets "not found" and the flow keeps waiting.
  EXPECT_EQ(browser_get(opened.port, "/favicon.ico"), std::string(kNotFoundAnswer));
  // "/oauth/googl" is 12 characters, one short of the 13-character prefix, so it is refused like
  // any other path.
  EXPECT_EQ(browser_get(opened.port, "/oauth/googl"), std::string(kNotFoundAnswer));
  EXPECT_EQ(flow.wait_for(100ms), std::future_status::timeout);

  // A path continuing after the prefix is still the callback; %2F decodes, "+" stays.
  auto done = browser_get(opened.port, "/oauth/google/cb?code=4%2F0Ab+c&scope=email&state=" + opened.params["state"]);
  EXPECT_EQ(done, std::string(kDoneAnswer));
  auto result = flow.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "id.tok.en");

  ASSERT_EQ(token_server.requests().size(), 1u);
  auto sent = token_server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/token");
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  auto fields = parse_form(sent.body);
  std::string verifier = fields["code_verifier"];
  // The field order is the one `start_google_oauth` passes to `form_encode`; the verifier is taken
  // from the body itself because it is random.
  EXPECT_EQ(sent.body, "client_id=client-1.apps&code=4%2F0Ab%2Bc&code_verifier=" + verifier +
                           "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                           std::to_string(opened.port) + "%2Foauth%2Fgoogle");
  EXPECT_EQ(verifier.size(), 43u);
  // The challenge in the URL is derived from the verifier sent in the exchange, so the two belong
  // to one sign-in.
  EXPECT_EQ(pkce_challenge(verifier), opened.params["code_challenge"]);

  // The listener is gone with the call.
  EXPECT_EQ(browser_get(opened.port, "/oauth/google"), std::nullopt);
}

TEST_F(GoogleFlow, CallbackFailuresAnswerTheBrowserAndEndTheFlow) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> target;
    std::string page;
    std::string error;
  } cases[] = {
      {"access denied without description",
       [](const std::string& s) { return "/oauth/google?error=access_denied&state=" + s; }, std::string(kFailedAnswer),
       "Google OAuth error: access_denied "},
      {"error with description",
       [](const std::string& s) { return "/oauth/google?error=x&error_description=Not%20today&state=" + s; },
       std::string(kFailedAnswer), "Google OAuth error: x Not today"},
      {"no code", [](const std::string& s) { return "/oauth/google?state=" + s; }, "",
       "Google OAuth did not return a code."},
      {"empty code", [](const std::string& s) { return "/oauth/google?code=&state=" + s; }, "",
       "Google OAuth did not return a code."},
  };
  for (const auto& c : cases) {
    auto [flow, opened] = start();
    // Errors get the failure page before the flow ends; a missing or empty code ends it without
    // writing anything, so the browser reads "". An error without `error_description` leaves a
    // trailing space in the message.
    EXPECT_EQ(browser_get(opened.port, c.target(opened.params["state"])), c.page) << c.name;
    auto result = flow.get();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // No case reaches the token endpoint.
  EXPECT_EQ(token_server.requests().size(), 0u);
}

// Any page can send the browser to the port: a callback without this sign-in's state, error or
// code alike, is refused and decides nothing; the sign-in's own callback still completes it.
TEST_F(GoogleFlow, OnlyTheCallbackOfThisSignInDecides) {
  auto [flow, opened] = start();
  const std::string state = opened.params["state"];
  // Differs from the real state only in its last character, so the comparison must take the whole
  // value to refuse it.
  const std::string other = state.substr(0, 21) + (state[21] == 'A' ? "B" : "A");
  for (const std::string& target :
       {"/oauth/google?code=c&state=" + other, std::string("/oauth/google?code=c"),
        std::string("/oauth/google?error=access_denied&error_description=Not%20today"),
        "/oauth/google?error=x&state=" + other}) {
    EXPECT_EQ(browser_get(opened.port, target), std::string(kFailedAnswer)) << target;
    // Each refused callback leaves the flow waiting; 50 ms is only a short check that it has not
    // finished.
    EXPECT_EQ(flow.wait_for(50ms), std::future_status::timeout) << target;
  }
  EXPECT_EQ(browser_get(opened.port, "/oauth/google?code=mine&state=" + state), std::string(kDoneAnswer));
  auto result = flow.get();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(token_server.requests().size(), 1u);
  EXPECT_EQ(parse_form(token_server.requests()[0].body)["code"], "mine");
}

// Browsers open spare connections (preconnects) and may send the callback on any of them: a
// silent one neither holds up the callback nor stays open past its own limit.
TEST_F(GoogleFlow, ASilentConnectionDoesNotHoldUpTheCallback) {
  auto flow = std::async(std::launch::async, [this] {
    // The 1 s connection limit sits well inside the 10 s wait, so a silent connection is dropped
    // long before the sign-in would time out.
    auto s = settings(10s);
    s.connection_limit = 1s;
    return start_google_oauth(app, "id", s);
  });
  auto opened = read_opened(app.wait_for_url(5s).value_or("x?redirect_uri=:0"));
  int early = connect_silent(opened.port);
  ASSERT_GE(early, 0);
  // Its limit passes: the listener closes it without an answer.
  timeval two_seconds{2, 0};
  ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
  char byte;
  EXPECT_EQ(::recv(early, &byte, 1, 0), 0) << "closed by the listener after its own limit";
  ::close(early);

  // This connection stays open and silent while the callback arrives on another one.
  int preconnect = connect_silent(opened.port);
  ASSERT_GE(preconnect, 0);
  EXPECT_EQ(browser_get(opened.port, "/oauth/google?code=c&state=" + opened.params["state"]),
            std::string(kDoneAnswer));
  auto result = flow.get();
  ::close(preconnect);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "id.tok.en");
}

// The expected texts show the status with its standard reason phrase, not the server's: 401 sent
// with "Nope" reads "401 Unauthorized". When both `error` and `id_token` come, the error wins.
TEST_F(GoogleFlow, TokenAnswersAreJudged) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"both id_token and error",
       http_answer(400, "Bad Request", R"({"id_token":"t","error":"invalid_grant","error_description":"Bad code"})"),
       "Google token error (400 Bad Request): invalid_grant Bad code"},
      {"error without description", http_answer(401, "Nope", R"({"error":"invalid_client"})"),
       "Google token error (401 Unauthorized): invalid_client "},
      {"no id_token", http_answer(200, "OK", R"({"access_token":"a"})"), "Google did not return an id_token."},
      {"not JSON", http_answer(502, "Bad Gateway", "<html>"), "Google token response: "},
      {"error not a string", http_answer(400, "Bad Request", R"({"error":5})"), "Google token response: "},
  };
  for (const auto& c : cases) {
    // The token server reads `token_answer` when asked, so setting it before `start` gives this
    // case its answer.
    token_answer = c.answer;
    auto [flow, opened] = start();
    // The browser gets the done page before the exchange is tried, so every case sees it even when
    // the token answer fails.
    EXPECT_EQ(browser_get(opened.port, "/oauth/google?code=c&state=" + opened.params["state"]),
              std::string(kDoneAnswer));
    auto result = flow.get();
    ASSERT_FALSE(result.ok()) << c.name;
    // The JSON reader's messages vary, so those cases check only the prefix and that some reason
    // follows it.
    if (c.error.rfind("Google token response: ", 0) == 0) {
      // The reader's own reason follows.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.name << ": " << result.error();
      EXPECT_GT(result.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST_F(GoogleFlow, UnreachableTokenEndpointIsAnExchangeError) {
  std::uint16_t dead;
  {
    // Destroying the server at the end of the block leaves a port with nothing listening for the
    // token exchange.
    LoopbackServer gone([](const auto&, auto&) {});
    dead = gone.port();
  }
  auto flow = std::async(std::launch::async, [&] {
    return start_google_oauth(app, "id", {"http://127.0.0.1:9/auth", "http://127.0.0.1:" + std::to_string(dead) + "/token", 10s});
  });
  auto opened = read_opened(app.wait_for_url(5s).value_or("x?redirect_uri=:0"));
  EXPECT_EQ(browser_get(opened.port, "/oauth/google?code=c&state=" + opened.params["state"]), std::string(kDoneAnswer));
  auto result = flow.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Google token exchange: ", 0), 0u) << result.error();
}

TEST_F(GoogleFlow, BlankClientIdOpensNothing) {
  // The blanks trim to an empty id, which ends the call before any listener or URL exists.
  auto result = start_google_oauth(app, " \t ", settings());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Google client ID is not configured.");
  EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(GoogleFlow, NoCallbackTimesOutAndClosesThePort) {
  // A 300 ms wait against the default 10 s connection limit: the overall deadline, not the
  // connection's, must end the flow.
  auto flow = std::async(std::launch::async, [&] { return start_google_oauth(app, "id", settings(300ms)); });
  auto opened = read_opened(app.wait_for_url(5s).value_or("x?redirect_uri=:0"));
  // A browser that connects and sends nothing does not stretch the limit.
  int idle = connect_silent(opened.port);
  ASSERT_GE(idle, 0);
  // 3 s leaves ample room over the 300 ms wait.
  ASSERT_EQ(flow.wait_for(3s), std::future_status::ready);
  auto result = flow.get();
  ::close(idle);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Google sign-in timed out. Try again.");
  // After the timeout the port no longer accepts connections.
  EXPECT_EQ(browser_get(opened.port, "/oauth/google"), std::nullopt);
}

TEST_F(GoogleFlow, WithoutABrowserTheAddressIsShownAndTheSignInStillCompletes) {
  // Makes the shell's `open_url` fail with this text, which the event then carries after "open
  // browser: ".
  app.open_url_error = "no default browser";
  auto [flow, opened] = start();
  ASSERT_TRUE(app.wait_for_event(kBrowserNotOpenedEvent, 1, 5s));
  auto shown = app.events_named(kBrowserNotOpenedEvent).at(0).payload;
  EXPECT_EQ(shown["error"], "open browser: no default browser");
  // The address shown carries the same state as the one recorded, so opening it by hand completes
  // this very sign-in.
  EXPECT_EQ(read_opened(shown["url"].get<std::string>()).params["state"], opened.params["state"]);

  // The user opens the address by hand; the callback comes back as from the browser.
  EXPECT_EQ(flow.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(browser_get(opened.port, "/oauth/google?code=c&state=" + opened.params["state"]), std::string(kDoneAnswer));
  auto result = flow.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "id.tok.en");
}

}  // namespace
}  // namespace kivo::oauth
