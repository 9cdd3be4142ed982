#include "net/api_fetch.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>

#include "testing_server.h"

namespace kivo::net {
namespace {

using testing::http_answer;
using testing::LoopbackServer;

const ApiFetchSettings kSettings{"api.kivo.dev"};
constexpr const char* kRefused = "api_fetch: URL not allowed";

// Kivo's own libcurl speaks HTTP and HTTPS alone and refuses other schemes as it parses them; the
// system's (a configure option) parses them and the allow-list refuses them.
bool libcurl_speaks(std::string_view scheme) {
  for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p; ++p)
    if (scheme == *p) return true;
  return false;
}

// Each URL is judged by the host libcurl would really connect to with the parsed handle.
TEST(ApiFetchUrl, AllowsOnlyLocalHttpAndTheServiceOverHttps) {
  struct Case {
    const char* url;
    const char* reaches;
    const char* want;  // nullptr: allowed
  } cases[] = {
      {"https://api.kivo.dev/v1/me", "the service host", nullptr},
      {"https://api.kivo.dev:8443/v1/me?x=1", "the service host, another port", nullptr},
      {"http://localhost:1/anything", "loopback", nullptr},
      {"http://127.0.0.1:65535/", "loopback", nullptr},
      {"HTTPS://API.KIVO.DEV/v1", "the service host (scheme and host lower-cased)", nullptr},
      {"https://%61pi.kivo.dev/", "the service host (the host is percent-decoded)", nullptr},
      {"http://127.1/", "127.0.0.1 (IPv4 shorthand normalised)", nullptr},
      {"http://2130706433/", "127.0.0.1 (IPv4 as one number)", nullptr},
      {"http://api.kivo.dev/v1/me", "the service host in plain text", kRefused},
      {"https://127.0.0.1/", "loopback over https", kRefused},
      {"https://localhost/", "loopback over https", kRefused},
      {"https://evilapi.kivo.dev/", "another name ending in the service host", kRefused},
      {"https://x.api.kivo.dev/", "a subdomain of the service host", kRefused},
      {"https://api.kivo.dev.evil.com/", "evil.com (the service host plus a label)", kRefused},
      {"https://api.kivo.dev%2Eevil.com/", "evil.com (percent-encoded dot)", kRefused},
      {"https://API.KIVO.DEV.EVIL.COM/", "evil.com (upper case)", kRefused},
      {"https://api.kivo.dev@evil.com/", "evil.com, the service host as user name", kRefused},
      {"https://api.kivo.dev:443@evil.com/", "evil.com, user and password", kRefused},
      {"https://evil.com#@api.kivo.dev/", "evil.com, the rest is a fragment", kRefused},
      {"https://user:pass@api.kivo.dev/", "the service host with user-info libcurl would send", kRefused},
      {"https://api.kivo.dev\\@evil.com/", "evil.com for libcurl, the service host for WHATWG", kRefused},
      {"https://evil.com\\@api.kivo.dev/", "the service host for libcurl, evil.com for WHATWG", kRefused},
      {"http://localhost\\@evil.com/", "evil.com", kRefused},
      {"https://api.kivo.dev./", "the service host's absolute name: not the exact host", kRefused},
      {"http://localhost./", "loopback's absolute name: not the exact host", kRefused},
      {"http://[::1]:8080/", "IPv6 loopback: not one of the two names", kRefused},
      {"http://[0:0:0:0:0:0:0:1]/", "IPv6 loopback, long form", kRefused},
      {"http://[::ffff:127.0.0.1]/", "IPv4-mapped loopback", kRefused},
      {"http://127.0.0.1.nip.io/", "a public name that resolves to loopback", kRefused},
      {"http://0.0.0.0/", "the any address", kRefused},
      {"ftp://localhost/", "another scheme", libcurl_speaks("ftp") ? kRefused : "Unsupported URL scheme"},
      {"https://api.kivo.dev%40evil.com/", "nothing: libcurl refuses the host", "Bad hostname"},
      {"api.kivo.dev/v1", "nothing: not absolute", "Bad scheme"},
  };
  for (const auto& c : cases) {
    auto r = check_api_url(c.url, kSettings);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << c.url << " reaches " << c.reaches << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.url << " reaches " << c.reaches;
      EXPECT_EQ(r.error(), c.want) << c.url << " reaches " << c.reaches;
    }
  }
}

TEST(ApiFetchUrl, TheHandleSentIsTheLowerCasedOneJudged) {
  auto r = check_api_url("HTTP://LocalHost:8080/Path?Q=1", kSettings);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scheme(), "http");
  EXPECT_EQ(r->host(), "localhost");
}

TEST(ApiFetch, UrlIsCheckedBeforeTheMethod) {
  auto r = api_fetch("OPTIONS", "http://api.kivo.dev/", {}, std::nullopt, kSettings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kRefused);
}

TEST(ApiFetch, OnlyTheFiveMethodsAreSent) {
  LoopbackServer server([](const auto&, auto& conn) { conn.send(http_answer(200, "OK", "")); });
  for (const char* m : {"HEAD", "options", "TRACE", "CONNECT", "get "}) {
    auto r = api_fetch(m, server.base() + "/", {}, std::nullopt, kSettings);
    ASSERT_FALSE(r.ok()) << m;
    std::string upper(m);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.error(), "unsupported HTTP method: " + upper);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ApiFetch, SendsMethodHeadersAndBodyAsGiven) {
  LoopbackServer server([](const auto&, auto& conn) { conn.send(http_answer(200, "OK", "{}")); });
  struct Case {
    const char* method;
    const char* sent;
    std::optional<std::string> body;
  } cases[] = {
      {"get", "GET", std::nullopt},
      {"Post", "POST", std::string(R"({"email":"a@b.c"})")},
      {"put", "PUT", std::string("x")},
      {"patch", "PATCH", std::string("")},
      {"delete", "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    HeaderList headers = {{"Authorization", "Bearer t0k"}, {"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
    auto r = api_fetch(c.method, server.base() + "/v1/things?q=a%20b", headers, c.body, kSettings);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.error();
    EXPECT_EQ(r->status, 200);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, c.sent);
    EXPECT_EQ(got.target, "/v1/things?q=a%20b");
    EXPECT_EQ(got.body, c.body.value_or(""));
    // The given headers arrive in the given order.
    std::vector<std::string> order;
    for (const auto& [n, v] : got.headers)
      if (n.rfind("X-", 0) == 0 || n == "Authorization") order.push_back(n + "=" + v);
    EXPECT_EQ(order, (std::vector<std::string>{"Authorization=Bearer t0k", "X-B=2", "X-A=1", "X-Empty="}));
    // The relay adds no content type and no "Expect" of its own.
    EXPECT_FALSE(got.header("Content-Type")) << c.method;
    EXPECT_FALSE(got.header("Expect")) << c.method;
  }
}

// A header that frames the request or decides the connection's fate never reaches the wire,
// in any case of its name: the server would otherwise read the caller's bytes as a second request.
TEST(ApiFetch, FramingHeadersAreRefusedBeforeSending) {
  LoopbackServer server([](const auto&, auto& conn) { conn.send(http_answer(200, "OK", "")); });
  struct Case {
    HeaderList headers;
    const char* error;
  } cases[] = {
      {{{"Content-Length", "0"}}, "api_fetch: header not allowed: Content-Length"},
      {{{"X-A", "1"}, {"transfer-encoding", "chunked"}}, "api_fetch: header not allowed: transfer-encoding"},
      {{{"HOST", "evil.example"}}, "api_fetch: header not allowed: HOST"},
      {{{"Connection", "close"}}, "api_fetch: header not allowed: Connection"},
      {{{"Upgrade", "h2c"}}, "api_fetch: header not allowed: Upgrade"},
      // Line breaks: the client's own refusal, also before anything is sent.
      {{{"X-A", "1\r\nContent-Length: 40"}}, "invalid HTTP header value for X-A"},
      {{{"X-A\r\nHost", "x"}}, "invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    auto r = api_fetch("POST", server.base() + "/v1/x", c.headers, std::string("{}"), kSettings);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(server.connections(), 0);

  auto fine = api_fetch("POST", server.base() + "/v1/x", {{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}},
                        std::string("{}"), kSettings);
  ASSERT_TRUE(fine.ok()) << fine.error();
  auto got = server.requests().back();
  EXPECT_EQ(got.header("X-Tab"), "a\tb");
  EXPECT_EQ(got.header("Content-Length"), "2") << "the client frames the body itself";
}

TEST(ApiFetch, PostWithoutBodySendsNone) {
  LoopbackServer server([](const auto&, auto& conn) { conn.send(http_answer(204, "No Content", "")); });
  auto r = api_fetch("POST", server.base() + "/v1/logout", {{"Content-Type", "application/json"}}, std::nullopt,
                     kSettings);
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = server.requests().back();
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header("Content-Length").value_or("0"), "0");
  EXPECT_FALSE(got.header("Transfer-Encoding"));
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(r->status, 204);
}

TEST(ApiFetch, CallsShareConnections) {
  LoopbackServer server(
      [](const auto& req, auto& conn) { conn.send(http_answer(200, "OK", req.target, {}, /*keep_alive=*/true)); },
      /*keep_alive=*/true);
  for (int i = 0; i < 3; ++i) {
    auto r = api_fetch("GET", server.base() + "/n" + std::to_string(i), {}, std::nullopt, kSettings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "/n" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);

  // From several threads at once: every answer right, connections bounded by the callers.
  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 4; ++t) {
    calls.push_back(std::async(std::launch::async, [&, t] {
      bool ok = true;
      for (int i = 0; i < 25; ++i) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = api_fetch("GET", server.base() + path, {}, std::nullopt, kSettings);
        ok = ok && r.ok() && r->body == path;
      }
      return ok;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_LE(server.connections(), 5);
}

TEST(ApiFetch, EveryStatusIsAResultWithItsBody) {
  LoopbackServer server([](const auto&, auto& conn) {
    conn.send(http_answer(401, "Unauthorized", R"({"error":"token expired"})", {{"Content-Type", "application/json"}}));
  });
  auto r = api_fetch("GET", "http://localhost:" + std::to_string(server.port()) + "/v1/me", {}, std::nullopt,
                     kSettings);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"token expired"})");
  EXPECT_EQ(to_json(*r).dump(), R"({"status":401,"body":"{\"error\":\"token expired\"}"})");
}

TEST(ApiFetch, BodyIsDecodedByTheAnswersCharset) {
  struct Case {
    const char* content_type;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
      {"application/json", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"application/json; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"text/plain; charset=no-such-charset", "ok\xC3\xA9", "ok\xC3\xA9"},
      {"text/plain; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const auto&, auto& conn) {
      conn.send(http_answer(200, "OK", c.bytes, {{"Content-Type", c.content_type}}));
    });
    auto r = api_fetch("GET", server.base() + "/", {}, std::nullopt, kSettings);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, c.want) << c.content_type;
  }
}

TEST(ApiFetch, FailuresCarryTheClientsDescription) {
  // A header that would smuggle a second one is refused before anything is sent.
  LoopbackServer server([](const auto&, auto& conn) { conn.send(http_answer(200, "OK", "")); });
  auto bad_value = api_fetch("GET", server.base() + "/", {{"X-A", "1\r\nX-Injected: 1"}}, std::nullopt, kSettings);
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error(), "invalid HTTP header value for X-A");
  auto bad_name = api_fetch("GET", server.base() + "/", {{"X A", "1"}}, std::nullopt, kSettings);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "invalid HTTP header name");
  EXPECT_EQ(server.connections(), 0);

  // Nothing listens on the port of a server that has gone away.
  std::uint16_t dead_port;
  {
    LoopbackServer gone([](const auto&, auto&) {});
    dead_port = gone.port();
  }
  auto refused = api_fetch("GET", "http://127.0.0.1:" + std::to_string(dead_port) + "/", {}, std::nullopt, kSettings);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  // An answer cut short inside its body is a reading failure.
  LoopbackServer cut([](const auto&, auto& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly a part");
  });
  auto partial = api_fetch("GET", cut.base() + "/", {}, std::nullopt, kSettings);
  ASSERT_FALSE(partial.ok());
  EXPECT_FALSE(partial.error().empty());
}

}  // namespace
}  // namespace kivo::net
