#include <gtest/gtest.h>

#include "dns/system_dns.h"
#include "fake_helper.h"
#include "fake_shell.h"
#include "session/controller.h"

namespace kivo {
namespace {

using testing::FakeHelper;

// Linux: the Network card's kill switch state is the helper's word; an older helper, which ignores
// the request and blocks nothing, and every doubt are failures with a reason.
TEST(VpnKillSwitchStatus, LinuxReportsTheHelpersWordOnly) {
  set_dns_backend_override(DnsBackend::Helper);
  struct Case {
    std::optional<std::string> reply;  // none: the helper closes without a line
    const char* want;
  } cases[] = {
      {R"({"ok":true,"pid":7,"kill_switch":"on"})", R"({"state":"on","reason":null})"},
      {R"({"ok":true,"kill_switch":"blocking"})", R"({"state":"blocking","reason":null})"},
      {R"({"ok":true,"kill_switch":"off"})", R"({"state":"off","reason":null})"},
      {R"({"ok":true,"kill_switch":"failed: nft: Could not process rule"})",
       R"({"state":"failed","reason":"nft: Could not process rule"})"},
      {R"({"ok":true,"pid":7,"dns":"set"})",
       R"({"state":"failed","reason":"the VPN helper does not support the kill switch; reinstall it from Settings → Advanced"})"},
      {R"({"ok":true,"kill_switch":"ON"})",
       R"({"state":"failed","reason":"unknown kill switch state from the VPN helper: ON"})"},
      {R"({"ok":false,"error":"another user's VPN session is running"})",
       R"({"state":"failed","reason":"the VPN helper did not answer: another user's VPN session is running"})"},
      {std::nullopt, R"({"state":"failed","reason":"the VPN helper did not answer: helper read: the connection closed without an answer"})"},
  };
  testing::FakeShell app;
  for (const auto& c : cases) {
    FakeHelper helper({c.reply});
    auto r = vpn_kill_switch_status(app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), c.want) << c.reply.value_or("(closed)");
    EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"cmd":"status"})"});
  }
  set_dns_backend_override(std::nullopt);
}

}  // namespace
}  // namespace kivo
