#include <gtest/gtest.h>

#include "dns/system_dns.h"
#include "fake_helper.h"
#include "fake_shell.h"
#include "session/controller.h"

namespace kivo {
namespace {

using testing::FakeHelper;

// Linux: the Network card's DNS state is what the helper's status answer says, and any doubt is a
// failure with its reason, never "set".
TEST(VpnDnsStatus, LinuxReportsTheHelpersWordOnly) {
  set_dns_backend_override(DnsBackend::Helper);
  struct Case {
    std::optional<std::string> reply;  // none: the helper closes without a line
    const char* want;
  } cases[] = {
      {R"({"ok":true,"pid":7,"dns":"set"})", R"({"state":"set","reason":null})"},
      {R"({"ok":true,"pid":7,"dns":"pending"})", R"({"state":"pending","reason":null})"},
      {R"({"ok":true,"dns":"unset"})", R"({"state":"unset","reason":null})"},
      {R"({"ok":true,"pid":7,"dns":"failed: SetLinkDNS: Access denied"})",
       R"({"state":"failed","reason":"SetLinkDNS: Access denied"})"},
      {R"({"ok":true,"pid":7})",
       R"({"state":"failed","reason":"the VPN helper does not report DNS; reinstall it from Settings → Advanced"})"},
      {R"({"ok":true,"pid":7,"dns":"SET"})", R"({"state":"failed","reason":"unknown DNS state from the VPN helper: SET"})"},
      {R"({"ok":false,"error":"refusing root peer"})",
       R"({"state":"failed","reason":"the VPN helper did not answer: refusing root peer"})"},
      {std::nullopt, R"({"state":"failed","reason":"the VPN helper did not answer: helper read: the connection closed without an answer"})"},
  };
  testing::FakeShell app;
  for (const auto& c : cases) {
    FakeHelper helper({c.reply});
    auto r = vpn_dns_status(app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), c.want) << c.reply.value_or("(closed)");
    EXPECT_EQ(helper.requests(), std::vector<std::string>{R"({"cmd":"status"})"});
  }
  set_dns_backend_override(std::nullopt);
}

}  // namespace
}  // namespace kivo
