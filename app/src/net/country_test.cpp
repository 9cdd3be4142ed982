#include "net/country.h"

#include <gtest/gtest.h>

#include <map>

namespace kivo::net {
namespace {

TEST(Country, TakesTheRegionOfTheFirstUsableLocaleVariable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "US"},
      {{{"LANG", "zh-cn"}}, "CN"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LC_ALL", "de"}, {"LANG", "fr_FR.UTF-8"}}, "FR"},
      {{{"LANG", "zh_Hans_CN"}}, std::nullopt},
      {{{"LANG", "zh_Hans_CN"}, {"LC_MESSAGES", "pt_br"}}, "BR"},
      {{{"LANG", "en_U1"}}, std::nullopt},
      {{{"LANG", "de_DE@euro"}}, std::nullopt},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "RS"},
      {{{"LC_ALL", "ja_JP"}, {"LC_MESSAGES", "en_GB"}, {"LANG", "fr_FR"}}, "JP"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "en_GB"}}, "GB"},
      {{{"LC_ALL", "x_\xC3\xA9\xC3\xA9"}, {"LANG", "it_IT"}}, "IT"},
      {{{"LC_ALL", "en_U\xFF"}, {"LANG", "nl_NL"}}, "NL"},  // not valid UTF-8: skipped
      {{{"LANG", "_us"}}, "US"},
      {{{"LANG", "en_"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detect_country_iso([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string env_text;
    for (const auto& [k, v] : c.env) env_text += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << env_text;
  }
}

}  // namespace
}  // namespace kivo::net
