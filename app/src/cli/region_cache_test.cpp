#include "cli/region_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_shell.h"

namespace kivo::cli {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RegionCache, WritesWhatCompletionReadsAndRefusesWhatAShellWordCannotHold) {
  testing::TempDir dir;
  auto file = dir.path() / "cache" / "kivo" / "regions";
  ASSERT_TRUE(write_region_cache(file, Json::parse(R"j({"regions":[{"code":"de","name":"Germany"},{"code":"jp","name":"Japan (Tokyo)"}]})j")));
  EXPECT_EQ(slurp(file), "de\tGermany\njp\tJapan (Tokyo)\n");

  const char* refused[] = {
      R"({"regions":[{"code":"de;rm -rf ~","name":"x"}]})",
      R"j({"regions":[{"code":"$(id)","name":"x"}]})j",
      R"({"regions":[{"code":"","name":"x"}]})",
      R"({"regions":[{"code":"de","name":"a\nb"}]})",
      R"({"regions":[{"code":"de"}]})",
      R"({"regions":{"code":"de","name":"x"}})",
  };
  for (const char* args : refused) {
    auto r = write_region_cache(file, Json::parse(args));
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().starts_with("invalid args `regions` for command `cache_regions`: ")) << r.error();
  }
  EXPECT_EQ(slurp(file), "de\tGermany\njp\tJapan (Tokyo)\n") << "a refused list left the last good one";
}

TEST(RegionCache, FollowsTheBaseDirectoryRules) {
  EXPECT_EQ(*region_cache_path("/x/cache", "/home/u"), "/x/cache/kivo/regions");
  EXPECT_EQ(*region_cache_path("relative", "/home/u"), "/home/u/.cache/kivo/regions");
  EXPECT_EQ(*region_cache_path("", "/home/u"), "/home/u/.cache/kivo/regions");
  EXPECT_EQ(*region_cache_path(nullptr, "/home/u"), "/home/u/.cache/kivo/regions");
  EXPECT_FALSE(region_cache_path(nullptr, nullptr));
}

}  // namespace
}  // namespace kivo::cli
