#include "oauth/oauth.h"

#include <gtest/gtest.h>

#include <set>

namespace kivo::oauth {
namespace {

TEST(OAuthHelpers, Base64UrlWithoutPadding) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  EXPECT_EQ(base64url("foob"), "Zm9vYg");
  EXPECT_EQ(base64url("\xFB\xFF\xBF"), "-_-_");
}

TEST(OAuthHelpers, RandomValuesHaveTheUrlSafeShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto verifier = random_url_safe(32);
    auto state = random_url_safe(16);
    ASSERT_TRUE(verifier.ok() && state.ok());
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(state->size(), 22u);
    EXPECT_EQ(verifier->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*verifier);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(OAuthHelpers, ChallengeIsTheS256OfTheVerifier) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(pkce_challenge("x").size(), 43u);
}

TEST(OAuthHelpers, ParseFormDecodesPiecesAndKeepsPlus) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* query;
    Map want;
  } cases[] = {
      {"", {}},
      {"code=4%2F0Ab+c&state=xyz", {{"code", "4/0Ab+c"}, {"state", "xyz"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&=skipped&b=", {{"flag", ""}, {"b", ""}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"n%61me=v%C3%A9", {{"name", "v\xC3\xA9"}}},
      {"bad=%FF%FE", {{"bad", "%FF%FE"}}},  // not UTF-8 once decoded: left as it was
      {"odd=100%&z=%2", {{"odd", "100%"}, {"z", "%2"}}},
      {"&&k=v&", {{"k", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.query), c.want) << c.query;
}

TEST(OAuthHelpers, FormEncodingKeepsOrder) {
  EXPECT_EQ(form_encode({{"scope", "openid email profile"}, {"b", "a/b+c~*"}, {"a", "http://x:1/y"}}),
            "scope=openid+email+profile&b=a%2Fb%2Bc%7E*&a=http%3A%2F%2Fx%3A1%2Fy");
}

}  // namespace
}  // namespace kivo::oauth
