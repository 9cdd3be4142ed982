// The helper's DNS parts that need no bus and no link: the method chosen, the tunnel's address in a
// configuration, resolved's resolv.conf recognised, and the saved-and-restored resolv.conf.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "resolver/dns_choice.h"
#include "resolver/resolv_conf_file.h"
#include "resolver/resolvconf.h"
#include "resolver/tun_link.h"
#include "helper_fixture.h"

namespace kivo::helper_dns {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Each row holds three flags, in the order the failure message prints them: resolved on the bus, a
// stub resolv.conf, resolvconf present. Resolved is chosen only when the first two are both true.
// Otherwise resolvconf is chosen when present, else the file itself. Seven of the eight
// combinations are listed.
TEST(DnsMethod, FollowsWhatTheSystemRunsAndWhatItsLookupsUse) {
  struct Case {
    DnsEnvironment env;
    DnsMethod method;
  } cases[] = {
      {{true, true, false}, DnsMethod::Resolved},
      {{true, true, true}, DnsMethod::Resolved},
      // resolved installed and running but nobody asks it: its link settings would do nothing.
      {{true, false, true}, DnsMethod::Resolvconf},
      {{true, false, false}, DnsMethod::ResolvConfFile},
      // A stub file left while resolved is stopped.
      {{false, true, false}, DnsMethod::ResolvConfFile},
      {{false, false, true}, DnsMethod::Resolvconf},
      {{false, false, false}, DnsMethod::ResolvConfFile},
  };
  // The failure message prints the row's three flags, so a failing case can be told apart from the
  // others.
  for (const auto& c : cases)
    EXPECT_EQ(choose_method(c.env), c.method) << c.env.resolved_on_bus << c.env.resolv_conf_is_stub << c.env.has_resolvconf;
}

// resolvconf reads no "--": a link name that would read as one of its options never reaches it.
TEST(Resolvconf, ALinkNameThatReadsAsAnOptionIsRefused) {
  // The address is well formed, so only the name's leading "-" can cause the refusal. The error
  // quotes the name as given.
  EXPECT_EQ(resolvconf_add("-d", "172.19.0.2").error(), "the tunnel's link name -d is not allowed");
  // Removal takes only the link name and refuses it by the same rule.
  EXPECT_EQ(resolvconf_delete("-a").error(), "the tunnel's link name -a is not allowed");
}

TEST(TunInboundAddress, FirstIPv4OfTheTunInbound) {
  struct Case {
    const char* config;
    std::optional<std::string> address;
  } cases[] = {
      {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1"},{"type":"tun","address":["fdfe::1/126","172.19.0.1/30"]}]})",
       "172.19.0.1"},
      {R"({"inbounds":[{"type":"tun","address":"10.0.0.1/30"}]})", "10.0.0.1"},
      {R"({"inbounds":[{"type":"tun","inet4_address":["10.1.0.1/30"]}]})", "10.1.0.1"},
      {"// sing-box allows comments\n{\"inbounds\":[{\"type\":\"tun\",/* here */\"address\":[\"172.19.0.1/30\"]}]}",
       "172.19.0.1"},
      {R"({"inbounds":[{"type":"tun"}]})", std::nullopt},
      {R"({"inbounds":[{"type":"tun","address":["not an address",7]}]})", std::nullopt},
      // inet_pton stops at a NUL: the text after it never travels on with the address.
      {R"({"inbounds":[{"type":"tun","address":["172.19.0.1\u0000evil/30","10.0.0.1/30"]}]})", "10.0.0.1"},
      {R"({"inbounds":[{"type":"mixed"}]})", std::nullopt},
      {R"({"inbounds":{"type":"tun"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The configuration is printed with a failure, as the rows differ only there.
  for (const auto& c : cases) EXPECT_EQ(tun_inbound_address(c.config), c.address) << c.config;
}

// Each test gets a fresh folder from mkdtemp holding resolv.conf and the state folder, so the file
// functions run on paths of the test's own.
class DnsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array.
    char name[] = "/tmp/kivo-dns-parts.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    paths_.resolv_conf = dir_ + "/resolv.conf";
    // The state folder is not made here: resolv_conf_replace makes it with mode 0700, and a later
    // test blocks it by putting a file at dir_/var.
    paths_.state_dir = dir_ + "/var/lib/kivo";
  }
  // remove_all deletes the symlinks made by the tests without following them.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  DnsPaths paths_;
};

TEST_F(DnsFiles, ResolvedStubOrUplinkFileIsRecognised) {
  struct Case {
    const char* text;
    bool resolved;
  } cases[] = {
      {"# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
      {"nameserver 127.0.0.54\n", true},
      {"nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {"nameserver 192.168.1.1\n", false},
      {"# nothing\n", false},
  };
  for (const auto& c : cases) {
    write_file(paths_.resolv_conf, c.text);
    EXPECT_EQ(is_resolved_resolv_conf(paths_.resolv_conf), c.resolved) << c.text;
  }
  // create_symlink fails on an existing path, so the regular file from the loop goes first.
  fs::remove(paths_.resolv_conf);
  // The target is relative and need not exist, so recognition rests on the link's target text
  // alone.
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", paths_.resolv_conf);
  EXPECT_TRUE(is_resolved_resolv_conf(paths_.resolv_conf)) << "a link into resolved's folder, even dangling";
}

TEST_F(DnsFiles, ReplacedThenRestoredWithTheSavedCopyRootOnly) {
  const std::string original = "nameserver 192.0.2.53\nsearch home.lan\n";
  write_file(paths_.resolv_conf, original);
  ASSERT_TRUE(resolv_conf_replace(paths_, "172.19.0.2"));
  EXPECT_EQ(read_file(paths_.resolv_conf), tunnel_resolv_conf("172.19.0.2"));
  EXPECT_TRUE(resolv_conf_is_ours(paths_));
  struct stat st;
  ASSERT_EQ(stat(paths_.state_dir.c_str(), &st), 0);
  // The 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits:
  // the state folder gets 0700, the saved copy 0600, and the new resolv.conf 0644 so every user
  // can read it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((paths_.state_dir + "/resolv.conf.saved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(paths_.resolv_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Applied again (a re-apply, a second start): the first original stays the one restored.
  ASSERT_TRUE(resolv_conf_replace(paths_, "172.19.0.2"));
  EXPECT_EQ(*resolv_conf_restore(paths_), Restore::Restored);
  EXPECT_EQ(read_file(paths_.resolv_conf), original);
  EXPECT_FALSE(resolv_conf_saved(paths_));
  // With the copy gone, a second restore reports Nothing and leaves the file as it is.
  EXPECT_EQ(*resolv_conf_restore(paths_), Restore::Nothing);
  EXPECT_EQ(read_file(paths_.resolv_conf), original);
  // The iterator is not recursive, so only entries beside resolv.conf are checked for a leftover
  // temporary.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("kivo-tmp"), std::string::npos) << "no temporary left";
}

TEST_F(DnsFiles, AFileSomeoneChangedMeanwhileIsLeftAlone) {
  write_file(paths_.resolv_conf, "nameserver 192.0.2.53\n");
  ASSERT_TRUE(resolv_conf_replace(paths_, "172.19.0.2"));
  write_file(paths_.resolv_conf, "nameserver 198.51.100.7\n");
  EXPECT_EQ(*resolv_conf_restore(paths_), Restore::LeftChanged);
  EXPECT_EQ(read_file(paths_.resolv_conf), "nameserver 198.51.100.7\n");
  EXPECT_FALSE(resolv_conf_saved(paths_)) << "decided once: the copy is dropped";
}

TEST_F(DnsFiles, ALinkComesBackAsTheSameLinkAndAMissingFileAsMissing) {
  fs::create_symlink("/run/NetworkManager/resolv.conf", paths_.resolv_conf);
  ASSERT_TRUE(resolv_conf_replace(paths_, "172.19.0.2"));
  // Replace writes a regular file in place of the link rather than writing through it into the
  // link's target.
  EXPECT_FALSE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_EQ(*resolv_conf_restore(paths_), Restore::Restored);
  ASSERT_TRUE(fs::is_symlink(paths_.resolv_conf));
  EXPECT_EQ(fs::read_symlink(paths_.resolv_conf), "/run/NetworkManager/resolv.conf");

  fs::remove(paths_.resolv_conf);
  ASSERT_TRUE(resolv_conf_replace(paths_, "172.19.0.2"));
  EXPECT_EQ(*resolv_conf_restore(paths_), Restore::Restored);
  // symlink_status does not follow links, so even a dangling link left behind would count here.
  // Restoring an absent original removes the tunnel's file entirely.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.resolv_conf)));
}

TEST_F(DnsFiles, AnUnwritableStateFolderFailsBeforeTheFileIsTouched) {
  write_file(paths_.resolv_conf, "nameserver 192.0.2.53\n");
  // A regular file at dir_/var makes the state folder impossible to create, so saving the copy
  // fails.
  write_file(dir_ + "/var", "a file where the folder should be");
  auto r = resolv_conf_replace(paths_, "172.19.0.2");
  ASSERT_FALSE(r);
  // rfind with position 0 is a starts-with check on the error prefix "save <path>: ".
  EXPECT_EQ(r.error().rfind("save " + paths_.resolv_conf + ": ", 0), 0u) << r.error();
  // The save comes before any write, so a failed save leaves the original content in place.
  EXPECT_EQ(read_file(paths_.resolv_conf), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace kivo::helper_dns
