// What the helper writes down for a restart: the session and the kill switch's block, read back
// strictly, and the identity that tells the written-down sing-box from a later process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "guard/guard_record.h"
#include "helper_fixture.h"
#include "session_record.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using helper_guard::BlockRecord;
using unix_main::SessionRecord;

BlockRecord sample_block() {
  BlockRecord b;
  b.owner = 1000;
  b.plan.allow_lan = true;
  b.plan.singbox_mark = 0x4b69;
  b.plan.servers = {{*helper_guard::parse_ip("203.0.113.1"), 8388}, {*helper_guard::parse_ip("2001:db8::1"), 443}};
  b.plan.tunnel_link = "tun0";
  b.tun_address = "172.19.0.1";
  return b;
}

TEST(Records, WrittenAndReadBackWholeRootOnly) {
  const std::string dir = testsupport::run_dir() + "/records-" + std::to_string(getpid());
  fs::remove_all(dir);
  EXPECT_EQ(helper_guard::read_block_record(dir).value(), std::nullopt) << "nothing written yet";
  EXPECT_EQ(unix_main::read_session_record(dir).value(), std::nullopt);

  BlockRecord block = sample_block();
  ASSERT_TRUE(helper_guard::write_block_record(dir, block).ok());
  EXPECT_EQ(helper_guard::read_block_record(dir).value(), block);
  BlockRecord bare;  // no mark, no link yet, no servers, no TUN address
  ASSERT_TRUE(helper_guard::write_block_record(dir, bare).ok());
  EXPECT_EQ(helper_guard::read_block_record(dir).value(), bare);

  auto me = unix_main::identify_process(getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->uid, getuid());
  EXPECT_FALSE(me->exe.empty());
  EXPECT_EQ(me->boot_id.size(), 36u);
  EXPECT_EQ(unix_main::identify_process(getpid()), me) << "the same process reads the same";
  EXPECT_EQ(unix_main::identify_process(0x3ffffff0), std::nullopt) << "no such process";
  SessionRecord session{1000, *me, "172.19.0.1", {1, 2, 7}};
  session.process.exe = "/usr/lib/kivo/sing-box";  // the helper's sing-box runs by its canonical path
  ASSERT_TRUE(unix_main::write_session_record(dir, session).ok());
  EXPECT_EQ(unix_main::read_session_record(dir).value(), session);

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* file : {"kill-switch.json", "session.json"}) {
    ASSERT_EQ(stat((dir + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  unix_main::remove_session_record(dir);
  helper_guard::remove_block_record(dir);
  EXPECT_EQ(unix_main::read_session_record(dir).value(), std::nullopt);
  EXPECT_EQ(helper_guard::read_block_record(dir).value(), std::nullopt);
  fs::remove_all(dir);
}

// Root reads them, but whatever is not exactly what the helper writes is refused: an address that
// does not parse, a link name nft would read as more, a value out of range.
TEST(Records, AnythingButTheWrittenFormIsRefused) {
  const std::string good = helper_guard::block_record_text(sample_block());
  ASSERT_TRUE(helper_guard::parse_block_record(good).ok()) << good;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string bad_blocks[] = {
      "", "[]", "{}", "not json",
      replaced("\"tunnel_link\":\"tun0\"", "\"tunnel_link\":\"tun0\\\" accept; #\""),
      replaced("\"tunnel_link\":\"tun0\"", "\"tunnel_link\":\"a-link-name-too-long\""),
      replaced("\"203.0.113.1\"", "\"203.0.113.1/0\""),
      replaced("\"203.0.113.1\"", "\"0.0.0.0 accept\""),
      replaced("8388", "65536"),
      replaced("8388", "0"),
      replaced("\"owner\":1000", "\"owner\":-1"),
      replaced("\"owner\":1000", "\"owner\":4294967295"),
      replaced("\"allow_lan\":true", "\"allow_lan\":1"),
      replaced("\"mark\":19305", "\"mark\":4294967296"),
      replaced("\"tun_address\":\"172.19.0.1\"", "\"tun_address\":\"2001:db8::2\""),
      replaced("\"owner\":1000", "\"owner\":1000,\"extra\":1"),
  };
  for (const auto& text : bad_blocks) EXPECT_FALSE(helper_guard::parse_block_record(text).ok()) << text;

  const std::string session = unix_main::session_record_text(
      SessionRecord{1000, unix_main::ProcessIdentity{4242, 99, "b0d1e5c3-0000-4000-8000-000000000000", 1000, "/usr/lib/kivo/sing-box"}, std::nullopt});
  ASSERT_TRUE(unix_main::parse_session_record(session).ok()) << session;
  const std::pair<std::string, std::string> bad_sessions[] = {
      {"\"pid\":4242", "\"pid\":1"},
      {"\"pid\":4242", "\"pid\":\"4242\""},
      {"\"exe\":\"/usr/lib/kivo/sing-box\"", "\"exe\":\"sing-box\""},
      {"\"boot_id\":\"b0d1e5c3-0000-4000-8000-000000000000\"", "\"boot_id\":\"\""},
      {"\"tun_address\":null", "\"tun_address\":7"},
      {"\"links_before\":[]", "\"links_before\":[0]"},
      {"\"links_before\":[]", "\"links_before\":{}"},
  };
  for (const auto& [from, to] : bad_sessions) {
    std::string text = session;
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    EXPECT_FALSE(unix_main::parse_session_record(text.replace(at, from.size(), to)).ok()) << text;
  }
}

}  // namespace
}  // namespace kivo
