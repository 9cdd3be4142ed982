#include "rulesets/rule_sets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_shell.h"

namespace kivo::rulesets {
namespace {

namespace fs = std::filesystem;
using ::kivo::testing::FakeShell;
using ::kivo::testing::TempDir;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A preset directory with locales.json and the named rule-set files ("content of <file>").
fs::path make_presets(const fs::path& dir, const std::vector<std::string>& files) {
  write(dir / "locales.json", "{}");
  for (const auto& f : files) write(dir / "rule-sets" / f, "content of " + f);
  return dir;
}

std::vector<std::string> all_files() {
  std::vector<std::string> out;
  for (const auto& e : kRuleSetFiles) out.emplace_back(e.file);
  return out;
}

struct Layout {
  TempDir tmp;
  fs::path resources = tmp.path() / "res";
  fs::path data = tmp.path() / "data";
  fs::path source = tmp.path() / "checkout" / "app";
  FakeShell app{data, resources};
};

TEST(RuleSets, CopiesEveryShippedFileUnderItsTag) {
  Layout l;
  make_presets(l.resources / "resources" / "route-preset", all_files());
  auto r = materialize_rule_sets(l.app, l.source);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 9u);
  std::vector<std::string> tags;
  for (const auto& [tag, path] : r->items()) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"geosite-cn", "geoip-cn", "geosite-apple", "geosite-openai",
                                            "geosite-anthropic", "geosite-github", "geosite-cursor",
                                            "geosite-huggingface", "geosite-microsoft"}));
  fs::path cn = (*r)["geosite-cn"].get<std::string>();
  EXPECT_TRUE(cn.is_absolute());
  EXPECT_EQ(cn, l.data / "rule-sets" / "geosite-cn.srs");
  EXPECT_EQ(read(cn), "content of geosite-geolocation-cn.srs");
  EXPECT_EQ(read((*r)["geoip-cn"].get<std::string>()), "content of geoip-cn.srs");

  // A second call overwrites the copies and answers the same map.
  write(l.resources / "resources" / "route-preset" / "rule-sets" / "geoip-cn.srs", "new");
  auto again = materialize_rule_sets(l.app, l.source);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(read((*r)["geoip-cn"].get<std::string>()), "new");
}

TEST(RuleSets, MissingFilesAreLeftOut) {
  Layout l;
  make_presets(l.resources / "resources" / "route-preset", {"geoip-cn.srs", "geosite-github.srs", "unlisted.srs"});
  auto r = materialize_rule_sets(l.app, l.source);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->contains("geoip-cn"));
  EXPECT_TRUE(r->contains("geosite-github"));

  // No "rule-sets" folder at all: an empty object.
  Layout bare;
  make_presets(bare.resources / "route-preset", {});
  auto empty = materialize_rule_sets(bare.app, bare.source);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->dump(), "{}");
}

TEST(RuleSets, TakesTheFirstCandidateWithLocales) {
  struct Case {
    const char* name;
    bool first, second, fallback;
    bool with_resource_dir;
    std::string want;  // which one's files were copied, or the error
  } cases[] = {
      {"only the second has locales.json", false, true, true, true, "second"},
      {"the first wins over the second", true, true, true, true, "first"},
      {"the checkout's presets last", false, false, true, true, "fallback"},
      {"no resource dir: the checkout's", true, true, true, false, "fallback"},
      {"none", false, false, false, true, "route-preset resources not found (run make presets)"},
  };
  for (const auto& c : cases) {
    Layout l;
    auto make = [](const fs::path& dir, bool with_locales, const std::string& who) {
      write(dir / "rule-sets" / "geoip-cn.srs", who);
      if (with_locales) write(dir / "locales.json", "{}");
    };
    make(l.resources / "resources" / "route-preset", c.first, "first");
    make(l.resources / "route-preset", c.second, "second");
    make(l.source / ".." / "resources" / "route-preset", c.fallback, "fallback");
    FakeShell app(l.data, c.with_resource_dir ? std::optional<fs::path>(l.resources) : std::nullopt);
    auto r = materialize_rule_sets(app, l.source);
    if (c.want.rfind("route-preset", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
      EXPECT_FALSE(fs::exists(l.data)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(read((*r)["geoip-cn"].get<std::string>()), c.want) << c.name;
    }
  }
}

TEST(RuleSets, FailuresNameTheirCause) {
  Layout l;
  make_presets(l.resources / "route-preset", all_files());

  // A directory where a copy should go: the copy text names the shipped file; the copies
  // made before it stay.
  fs::create_directories(l.data / "rule-sets" / "geosite-apple.srs");
  auto r = materialize_rule_sets(l.app, l.source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "copy geosite-apple.srs: Is a directory");
  EXPECT_EQ(read(l.data / "rule-sets" / "geoip-cn.srs"), "content of geoip-cn.srs");

  // The destination folder cannot be made: a file is in the way.
  Layout blocked;
  make_presets(blocked.resources / "route-preset", all_files());
  write(blocked.data / "rule-sets", "a file");
  auto not_made = materialize_rule_sets(blocked.app, blocked.source);
  ASSERT_FALSE(not_made.ok());
  EXPECT_FALSE(not_made.error().empty());
  EXPECT_EQ(not_made.error().find("copy"), std::string::npos) << not_made.error();

  // The data directory's own failure text passes through.
  Layout no_data;
  make_presets(no_data.resources / "route-preset", all_files());
  no_data.app.data_dir_error = "no home directory";
  auto no_dir = materialize_rule_sets(no_data.app, no_data.source);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_NE(no_dir.error().find("no home directory"), std::string::npos) << no_dir.error();
}

}  // namespace
}  // namespace kivo::rulesets
