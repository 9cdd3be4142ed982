// The helper's path checks and log tail, called directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper_fixture.h"
#include "log_tail.h"
#include "paths.h"

namespace kivo::unix_main {
namespace {

namespace fs = std::filesystem;
using testsupport::TrustedDir;

// tail_text may be handed text that starts partway through a character; each case begins with the
// continuation bytes left by such a cut, and the result starts at the next whole character, with
// the following space trimmed.
TEST(TailText, StartsAtTheNextCharacterWhenTheCutSplitsOne) {
  // "é" is C3 A9, "€" is E2 82 AC, "😀" is F0 9F 98 80: cut after their first byte.
  EXPECT_EQ(tail_text("\xA9 rest of line"), "rest of line");
  // The two leftover bytes of a cut € are dropped, but the complete € right after them is kept, so
  // only the broken leading bytes are skipped.
  EXPECT_EQ(tail_text("\x82\xAC€ end"), "€ end");
  EXPECT_EQ(tail_text("\x9F\x98\x80 x\n"), "x");
  // No space separates the broken bytes from "ok", so the skip alone, not trimming, yields "ok".
  EXPECT_EQ(tail_text("\x98\x80" "ok"), "ok");
}

// Leading spaces and trailing blank lines are trimmed while inner newlines stay; text that is
// empty after trimming gives nullopt.
TEST(TailText, TrimsAndGivesNoneForNothingOrBrokenText) {
  EXPECT_EQ(tail_text("  INFO a\nERROR b\n\n"), "INFO a\nERROR b");
  EXPECT_EQ(tail_text(""), std::nullopt);
  EXPECT_EQ(tail_text(" \r\n\t"), std::nullopt);
  // An invalid byte in the middle, or a character cut short at the end, gives nullopt: only a cut
  // at the very start is forgiven.
  EXPECT_EQ(tail_text("ok \xff bad"), std::nullopt);
  EXPECT_EQ(tail_text("cut at the end \xE2\x82"), std::nullopt);
}

// split_path works on the string alone: a trailing slash is ignored and repeated slashes and "."
// collapse. A bare name has the empty parent "", while "/" and "" have no parent at all.
TEST(SplitPath, ParentAndNameAreLexical) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::string name;
  } cases[] = {
      {"/a/b/sing-box.json", "/a/b", "sing-box.json"},
      {"/sing-box.json", "/", "sing-box.json"},
      {"/a/b/", "/a", "b"},
      {"sing-box.json", "", "sing-box.json"},
      {"/", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"//a//./b", "/a", "b"},
  };
  for (const auto& c : cases) {
    auto parts = split_path(c.path);
    EXPECT_EQ(parts.parent, c.parent) << c.path;
    EXPECT_EQ(parts.file_name, c.name) << c.path;
  }
}

// is_within matches whole components, so "dev.kivo.desktop-evil" is outside despite sharing a
// prefix. A path counts as within itself, and "/" contains everything.
TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/h/u/.local/share/dev.kivo.desktop", "/h/u/.local/share/dev.kivo.desktop"));
  EXPECT_TRUE(is_within("/h/u/.local/share/dev.kivo.desktop/sub/x", "/h/u/.local/share/dev.kivo.desktop"));
  EXPECT_FALSE(is_within("/h/u/.local/share/dev.kivo.desktop-evil/x", "/h/u/.local/share/dev.kivo.desktop"));
  EXPECT_FALSE(is_within("/h/u/.local/share", "/h/u/.local/share/dev.kivo.desktop"));
  EXPECT_TRUE(is_within("/anything", "/"));
}

// Each test gets a fresh tree named by pid, removed first so leftovers from an earlier run with
// the same pid cannot skew it. "allowed-evil" shares a prefix with "allowed".
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kivo-parts-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "allowed" / "sub");
    fs::create_directories(root_ / "allowed-evil");
    fs::create_directories(root_ / "other");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

// path_under_dir resolves links and ".." before comparing: a link out of allowed is outside, and a
// link from other back into allowed is inside. Errors name the path as passed, not its resolved
// form, and a missing path fails at canonicalize.
TEST_F(TempTree, PathUnderDirResolvesLinksAndNamesPathsAsGiven) {
  fs::create_directory_symlink(root_ / "other", root_ / "allowed" / "escape");
  fs::create_directory_symlink(root_ / "allowed", root_ / "other" / "into");
  EXPECT_TRUE(path_under_dir(p("allowed/sub"), p("allowed")));
  EXPECT_TRUE(path_under_dir(p("other/into/sub"), p("allowed")));
  EXPECT_EQ(path_under_dir(p("allowed/escape"), p("allowed")).error(),
            "path " + p("allowed/escape") + " is outside allowed dir " + p("allowed"));
  EXPECT_EQ(path_under_dir(p("allowed/sub/../../other"), p("allowed")).error(),
            "path " + p("allowed/sub/../../other") + " is outside allowed dir " + p("allowed"));
  EXPECT_FALSE(path_under_dir(p("allowed-evil"), p("allowed")));
  EXPECT_EQ(path_under_dir(p("allowed/missing"), p("allowed")).error(),
            "canonicalize " + p("allowed/missing") + ": No such file or directory");
}

// In a root-owned folder (a TrustedDir), so that an accepted row is accepted outright: its
// canonical path comes back, never a refusal of any kind.
TEST(ValidateBin, JudgesNameThenLocationAndGivesTheCanonicalPath) {
  // An assert, not a skip: without root the files cannot be root-owned, so every case would fail.
  ASSERT_EQ(geteuid(), 0u) << "needs root: the binaries it accepts are root's";
  TrustedDir trusted;
  auto p = [&](const std::string& rel) { return trusted.path() + "/" + rel; };
  struct Case {
    std::string rel;
    std::string want;  // error text, or "" for accepted
  } cases[] = {
      {"x/binaries/singbox", "binary name not allowed: singbox"},
      {"x/binaries/sing-box2", "binary name not allowed: sing-box2"},
      {"x/bin/sing-box", "binary path not allowlisted: " + p("x/bin/sing-box")},
      {"x/bin/sing-box-aarch64-apple-darwin", "binary path not allowlisted: " + p("x/bin/sing-box-aarch64-apple-darwin")},
      {"x/binaries/sing-box", ""},
      {"x/binaries/sing-box-aarch64-apple-darwin", ""},
      {"x/app/binaries/sing-box-x86_64-unknown-linux-gnu", ""},
      {"x/Kivo.app/Contents/MacOS/sing-box", ""},
      {"x/build/debug/sing-box", ""},
      {"x/build/y/release/sing-box", ""},
  };
  for (const auto& c : cases) {
    const fs::path file = p(c.rel);
    fs::create_directories(file.parent_path());
    // Sets each folder created between the file and the trusted root to 0755, so a loose umask
    // cannot leave one group- or other-writable and turn an expected acceptance into a trust
    // refusal.
    for (fs::path d = file.parent_path(); d != fs::path(trusted.path()); d = d.parent_path()) chmod(d.c_str(), 0755);
    testsupport::write_file(file, "#!/bin/sh\n", 0, 0, 0755);
    // The name is checked before the location: "singbox" under binaries is refused by name, while
    // "sing-box" under bin has an allowed name but an unlisted location.
    auto r = validate_bin(file);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.rel << " → " << r.error();
      EXPECT_EQ(*r, fs::canonical(file).string()) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // A missing file is refused at canonicalize, before its name is looked at.
  EXPECT_EQ(validate_bin(p("x/binaries/nothing")).error(),
            "canonicalize " + p("x/binaries/nothing") + ": No such file or directory");
  // The same file made writable by its group is no longer accepted: the trust check is what refuses.
  ASSERT_EQ(chmod(p("x/binaries/sing-box").c_str(), 0775), 0);
  EXPECT_EQ(validate_bin(p("x/binaries/sing-box")).error(),
            "binary not trusted: " + fs::canonical(p("x/binaries/sing-box")).string() + " is writable by a non-root user");
}

TEST(ValidateBin, ALinkIsJudgedAndRunByItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (root-owned files)";
  TrustedDir trusted;
  std::string real = trusted.install("sing-box-x86_64-unknown-linux-gnu");
  fs::create_directories(trusted.path() + "/links");
  // The link's own name does not matter: "other-name" is accepted because its target's name is
  // allowed, and a link named sing-box to /bin/sh is refused by its target's name.
  fs::create_symlink(real, trusted.path() + "/links/sing-box");
  auto r = validate_bin(trusted.path() + "/links/sing-box");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(real).string());
  fs::create_symlink(real, trusted.path() + "/links/other-name");
  EXPECT_TRUE(validate_bin(trusted.path() + "/links/other-name")) << "named by its target";
  fs::create_symlink("/bin/sh", trusted.path() + "/binaries/sing-box");
  EXPECT_EQ(validate_bin(trusted.path() + "/binaries/sing-box").error(), "binary name not allowed: dash");
}

// What the user's rights resolved is judged as it stands: a link swapped in after that resolution
// (into a folder only root may read) is refused by the user's own path, never by what root found.
TEST(ValidateBin, APathResolvedByTheUserIsNotResolvedAgainIntoRootsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (root-owned files)";
  TrustedDir trusted;
  std::string real = trusted.install("sing-box-x86_64-unknown-linux-gnu");
  // A canonical path is accepted as given and comes back unchanged.
  auto r = validate_resolved_bin(fs::canonical(real));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(real).string());
  fs::create_directories(trusted.path() + "/secret");
  fs::permissions(trusted.path() + "/secret", fs::perms::owner_all);
  testsupport::write_file(trusted.path() + "/secret/id_ed25519_demo", "key", 0, 0, 0600);
  const std::string swapped = trusted.path() + "/binaries/sing-box";
  fs::create_symlink(trusted.path() + "/secret/id_ed25519_demo", swapped);
  // A path that is now a link, or no longer exists, is refused as changed rather than followed or
  // resolved again.
  EXPECT_EQ(validate_resolved_bin(swapped).error(), "binary path changed while it was checked: " + swapped);
  EXPECT_EQ(validate_resolved_bin(trusted.path() + "/binaries/gone").error(),
            "binary path changed while it was checked: " + trusted.path() + "/binaries/gone");
}

// check_trusted looks at the file and each folder above it, naming the first component that fails.
TEST(CheckTrusted, EveryComponentMustBeRootOwnedAndNotWritableByOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (root-owned files)";
  TrustedDir trusted;
  std::string bin = trusted.install();
  std::string dir = trusted.path() + "/binaries";
  EXPECT_TRUE(check_trusted(bin)) << check_trusted(bin).error();

  struct Change {
    std::string path;
    uid_t owner;
    mode_t mode;
  };
  struct Case {
    const char* what;
    Change change;
    std::string offender;
  } cases[] = {
      {"file owned by a user", {bin, 1, 0755}, bin},
      {"file group-writable", {bin, 0, 0775}, bin},
      {"file writable by others", {bin, 0, 0757}, bin},
      {"folder owned by a user", {dir, 1, 0755}, dir},
      {"folder writable by others", {dir, 0, 0777}, dir},
      {"folder group-writable", {dir, 0, 0775}, dir},
      {"parent writable by others", {trusted.path(), 0, 0777}, trusted.path()},
  };
  // Each case spoils one component and expects that component named, then restores its owner,
  // group and mode bits so that the next case starts from a trusted tree.
  for (const auto& c : cases) {
    struct stat before;
    ASSERT_EQ(stat(c.change.path.c_str(), &before), 0);
    ASSERT_EQ(chown(c.change.path.c_str(), c.change.owner, 0), 0);
    ASSERT_EQ(chmod(c.change.path.c_str(), c.change.mode), 0);
    EXPECT_EQ(check_trusted(bin).error(), "binary not trusted: " + c.offender + " is writable by a non-root user")
        << c.what;
    ASSERT_EQ(chown(c.change.path.c_str(), before.st_uid, before.st_gid), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, which chmod does not take.
    ASSERT_EQ(chmod(c.change.path.c_str(), before.st_mode & 07777), 0);
  }
  // A root-owned sticky folder writable by all (like /tmp) is fine; a sticky file is not.
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  EXPECT_TRUE(check_trusted(bin));
  ASSERT_EQ(chmod(bin.c_str(), 01777), 0);
  // On a file the sticky bit does not excuse write access for all.
  EXPECT_FALSE(check_trusted(bin));
}

}  // namespace
}  // namespace kivo::unix_main
