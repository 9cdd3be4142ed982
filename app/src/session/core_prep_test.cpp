#include "session/core_prep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/build_config.h"
#include "fake_shell.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(AppDataDir, PassesThePathOrWrapsTheShellError) {
  FakeShell app("/home/u/.local/share/dev.kivo.desktop");
  auto dir = app_data_dir(app);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, fs::path("/home/u/.local/share/dev.kivo.desktop"));

  app.data_dir_error = "no home directory";
  auto failed = app_data_dir(app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "app data dir: no home directory");
}

// The checkout-relative candidates and their order: each row creates the listed files and
// expects the first in candidate order to win.
TEST(ResolveSingboxBin, TriesTheCandidatesInOrder) {
  const std::vector<std::string> order = {
      "res/sing-box",
      "res/binaries/sing-box",
      "src/binaries/sing-box",
      "src/binaries/sing-box-aarch64-apple-darwin",
      "src/binaries/sing-box-x86_64-apple-darwin",
      "src/binaries/sing-box-x86_64-unknown-linux-gnu",
      "src/binaries/sing-box-aarch64-unknown-linux-gnu",
      "path2/sing-box",
  };
  // Remove candidates from the front one at a time; the next one must win each time.
  TempDir tmp;
  for (const auto& rel : order) touch(tmp.path() / rel);
  fs::create_directories(tmp.path() / "path1");
  SingboxSearch where{tmp.path() / "res", tmp.path() / "src",
                      (tmp.path() / "path1").string() + ":" + (tmp.path() / "path2").string()};
  for (const auto& rel : order) {
    auto found = resolve_singbox_bin(where);
    ASSERT_TRUE(found.ok()) << rel;
    EXPECT_EQ(*found, tmp.path() / rel);
    fs::remove(tmp.path() / rel);
  }
  auto none = resolve_singbox_bin(where);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "sing-box binary not found. Run: make sing-box");
}

TEST(ResolveSingboxBin, ResourceCandidatesAcceptAnyKindOfObject) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "res" / "sing-box");  // a directory still counts here
  touch(tmp.path() / "src/binaries/sing-box");
  auto found = resolve_singbox_bin(SingboxSearch{tmp.path() / "res", tmp.path() / "src", std::nullopt});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, tmp.path() / "res" / "sing-box");
}

TEST(ResolveSingboxBin, NoResourceDirSkipsItsCandidates) {
  TempDir tmp;
  touch(tmp.path() / "src/binaries/sing-box-x86_64-unknown-linux-gnu");
  auto found = resolve_singbox_bin(SingboxSearch{std::nullopt, tmp.path() / "src", std::nullopt});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, tmp.path() / "src/binaries/sing-box-x86_64-unknown-linux-gnu");
}

TEST(ResolveSingboxBin, PathEntriesMustHoldARegularFile) {
  TempDir tmp;
  const fs::path dir_entry = tmp.path() / "a", link_entry = tmp.path() / "b", real = tmp.path() / "real";
  fs::create_directories(dir_entry / "sing-box");  // a directory named sing-box is skipped
  touch(real / "sing-box-1.12");
  fs::create_directories(link_entry);
  fs::create_symlink(real / "sing-box-1.12", link_entry / "sing-box");  // links are followed
  const fs::path src = tmp.path() / "no-checkout";

  auto found = resolve_singbox_bin(
      SingboxSearch{std::nullopt, src, dir_entry.string() + "::" + link_entry.string()});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, link_entry / "sing-box");  // as found, not canonical

  fs::remove(link_entry / "sing-box");
  fs::create_symlink(tmp.path() / "missing", link_entry / "sing-box");
  EXPECT_FALSE(resolve_singbox_bin(SingboxSearch{std::nullopt, src, link_entry.string()}).ok());
}

TEST(ResolveSingboxBin, RelativePathEntriesAreNotUsed) {
  // The helper would resolve a relative path against its own working directory.
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  touch(tmp.path() / "sing-box");
  fs::current_path(tmp.path());
  auto found = resolve_singbox_bin(SingboxSearch{std::nullopt, tmp.path() / "src", std::string(":.")});
  fs::current_path(cwd);
  EXPECT_FALSE(found.ok());
}

TEST(ResolveSingboxBin, ShellAndBuildSupplyTheLocations) {
  TempDir tmp;
  touch(tmp.path() / "sing-box");
  FakeShell app(tmp.path() / "data", tmp.path());
  auto found = resolve_singbox_bin(app);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, tmp.path() / "sing-box");
  EXPECT_EQ(fs::path(config::kSourceDir).filename(), "app");
}

TEST(InjectCacheFilePath, RejectsWhatItCannotComplete) {
  struct Case {
    const char* config;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", "config root must be an object"},
           {"\"text\"", "config root must be an object"},
           {R"({"experimental":5})", "experimental must be an object"},
           {R"({"experimental":null})", "experimental must be an object"},
           {R"({"experimental":{"cache_file":true}})", "cache_file must be an object"},
           {R"({"experimental":{"cache_file":[]}})", "cache_file must be an object"},
       }) {
    auto r = inject_cache_file_path(c.config, "/d/cache.db");
    ASSERT_FALSE(r.ok()) << c.config;
    EXPECT_EQ(r.error(), c.error) << c.config;
  }
}

TEST(InjectCacheFilePath, ParseErrorsNameLineAndColumn) {
  auto r = inject_cache_file_path("{\n  \"a\": tru }", "/d/cache.db");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("parse config: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("line 2, column"), std::string::npos) << r.error();

  auto empty = inject_cache_file_path("", "/d/cache.db");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("parse config: ", 0), 0u);
}

TEST(InjectCacheFilePath, EmptyObjectGetsOnlyTheCacheFile) {
  auto r = inject_cache_file_path("{}", "/home/u/.local/share/dev.kivo.desktop/cache.db");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\n"
            "  \"experimental\": {\n"
            "    \"cache_file\": {\n"
            "      \"enabled\": true,\n"
            "      \"path\": \"/home/u/.local/share/dev.kivo.desktop/cache.db\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(InjectCacheFilePath, OverwritesEnabledAndPathKeepingEverythingElse) {
  const char* in =
      R"({"route":{"final":"proxy","rules":[{"b":1,"a":[]}]},"dns":{},)"
      R"("experimental":{"clash_api":{"secret":"s3"},"cache_file":{"path":"/old","store_fakeip":true,"enabled":false}}})";
  auto r = inject_cache_file_path(in, "/new/cache.db");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r,
            "{\n"
            "  \"dns\": {},\n"
            "  \"experimental\": {\n"
            "    \"cache_file\": {\n"
            "      \"enabled\": true,\n"
            "      \"path\": \"/new/cache.db\",\n"
            "      \"store_fakeip\": true\n"
            "    },\n"
            "    \"clash_api\": {\n"
            "      \"secret\": \"s3\"\n"
            "    }\n"
            "  },\n"
            "  \"route\": {\n"
            "    \"final\": \"proxy\",\n"
            "    \"rules\": [\n"
            "      {\n"
            "        \"a\": [],\n"
            "        \"b\": 1\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(InjectCacheFilePath, KeysSortByBytes) {
  // Upper case before lower case, and a multi-byte key after every ASCII one.
  auto r = inject_cache_file_path(R"({"\u00e9":1,"z":2,"B":3,"a":4,"experimental":{}})", "/c");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto pos = [&](const std::string& key) { return r->find("\n  \"" + key + "\""); };
  EXPECT_LT(pos("B"), pos("a"));
  EXPECT_LT(pos("a"), pos("experimental"));
  EXPECT_LT(pos("experimental"), pos("z"));
  EXPECT_LT(pos("z"), pos("\xc3\xa9"));
  EXPECT_NE(r->back(), '\n');
}

TEST(InjectCacheFilePath, CachePathBytesAreDecodedLossily) {
  auto r = inject_cache_file_path("{}", fs::path(std::string("/home/caf\xe9/cache.db")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->find("\"/home/caf\xef\xbf\xbd/cache.db\""), std::string::npos) << *r;
}

TEST(ParseClashSecret, OnlyAStringSecretCounts) {
  struct Case {
    const char* config;
    std::optional<std::string> secret;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"experimental":{"clash_api":{"secret":"abc"}}})", "abc"},
           {R"({"experimental":{"clash_api":{"secret":""}}})", ""},
           {R"({"experimental":{"clash_api":{"secret":42}}})", std::nullopt},
           {R"({"experimental":{"clash_api":{"secret":null}}})", std::nullopt},
           {R"({"experimental":{"clash_api":{}}})", std::nullopt},
           {R"({"experimental":{}})", std::nullopt},
           {R"({"experimental":"x"})", std::nullopt},
           {R"([{"experimental":{"clash_api":{"secret":"abc"}}}])", std::nullopt},
           {"{not json", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_clash_secret(c.config), c.secret) << c.config;
  }
}

}  // namespace
}  // namespace kivo
