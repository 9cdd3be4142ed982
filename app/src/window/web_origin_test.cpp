/*
 * Checks origin parsing, the same-origin comparison, the navigation policy and the
 * development-server switch against tables of inputs and expected answers. Each row is run through
 * the function under test, and a failed row prints the input that caused it.
 */
#include <gtest/gtest.h>

#include "window/web_origin.h"

namespace kivo {
namespace {

TEST(WebOrigin, OriginOfAddresses) {
  struct Case {
    const char* uri;
    // nullopt means the address has no "//" authority, or its scheme does not parse, so it has no
    // origin at all.
    std::optional<std::string> want;
  } cases[] = {
      {"kivo://app/index.html", "kivo://app"},
      {"KIVO://App/assets/x.js?v=1#top", "kivo://app"},
      {"kivo://app", "kivo://app"},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"http://example.com:80/a", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://user:pw@example.com/", "https://example.com"},
      {"http://[::1]:1420/", "http://[::1]:1420"},
      {"http://[::1]/", "http://[::1]"},
      {"blob:kivo://app/8c1f", "kivo://app"},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.want) << c.uri;
}

TEST(WebOrigin, LookalikeHostsAreOtherOrigins) {
  EXPECT_TRUE(is_same_origin("kivo://app/x", "kivo://app"));
  EXPECT_FALSE(is_same_origin("kivo://app.evil/x", "kivo://app"));
  // Everything up to the last '@' is removed as credentials, which leaves the host "app.evil"
  // rather than "evil".
  EXPECT_FALSE(is_same_origin("kivo://evil@app.evil/", "kivo://app"));
  EXPECT_FALSE(is_same_origin("http://127.0.0.1:14200/", "http://127.0.0.1:1420"));
  EXPECT_FALSE(is_same_origin("https://127.0.0.1:1420/", "http://127.0.0.1:1420"));
}

// Same-origin addresses and about:blank or about:srcdoc are allowed only when no new window is
// asked for. A new window for the interface's own address is blocked, because only http, https and
// mailto leave the view.
TEST(WebOrigin, NavigationDecisions) {
  const std::string own = "kivo://app";
  struct Case {
    const char* uri;
    bool new_window;
    bool user;
    Navigation want;
  } cases[] = {
      {"kivo://app/index.html", false, false, Navigation::Allow},
      {"kivo://app/settings", false, true, Navigation::Allow},
      {"about:blank", false, false, Navigation::Allow},
      {"about:srcdoc", false, false, Navigation::Allow},
      // A link the user follows leaves for the browser; nothing else leaves at all.
      {"https://kivo.example/pricing", false, true, Navigation::OpenInBrowser},
      {"http://kivo.example/", false, true, Navigation::OpenInBrowser},
      {"mailto:help@kivo.example", false, true, Navigation::OpenInBrowser},
      {"https://evil.example/", false, false, Navigation::Block},  // a script redirect or a subframe
      {"data:text/html,<script>1</script>", false, true, Navigation::Block},
      {"file:///etc/passwd", false, true, Navigation::Block},
      {"javascript:alert(1)", false, true, Navigation::Block},
      {"kivo://other/index.html", false, true, Navigation::Block},
      // New windows are never opened inside the shell; web addresses go to the browser even when
      // the click was used up by an await before window.open.
      {"https://kivo.example/", true, true, Navigation::OpenInBrowser},
      {"https://kivo.example/portal", true, false, Navigation::OpenInBrowser},
      {"file:///etc/passwd", true, false, Navigation::Block},
      {"data:text/html,x", true, true, Navigation::Block},
      {"kivo://app/index.html", true, true, Navigation::Block},
      {"about:blank", true, true, Navigation::Block},
  };
  // The braces build a NavigationRequest in field order: uri, new_window, user_initiated.
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation({c.uri, c.new_window, c.user}, own), c.want)
        << c.uri << " new_window=" << c.new_window << " user=" << c.user;
}

// A release build ignores KIVO_DEV entirely. In a development build, only an unset variable, "" or
// "0" turns the server off; any other text, such as "yes", turns it on.
TEST(WebOrigin, OnlyADevelopmentBuildHeedsKivoDev) {
  struct Case {
    bool development_build;
    const char* kivo_dev;
    bool want;
  } cases[] = {
      {true, "1", true},      {true, "yes", true}, {true, "0", false},  {true, "", false},
      {true, nullptr, false}, {false, "1", false}, {false, "yes", false},
  };
  // Streaming a null char pointer is not allowed, so the unset case is printed as "(unset)".
  for (const auto& c : cases)
    EXPECT_EQ(use_development_server(c.development_build, c.kivo_dev), c.want)
        << "development build " << c.development_build << ", KIVO_DEV " << (c.kivo_dev ? c.kivo_dev : "(unset)");
}

}  // namespace
}  // namespace kivo
