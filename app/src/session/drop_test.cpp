// What a drop tells the user and the interface, without a helper: the text as it is shown.
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "session/controller.h"

namespace kivo {
namespace {

TEST(AnnounceDrop, TellsWhyRedactedAndShort) {
  struct Case {
    const char* name;
    std::string said;
    std::string body;  // the notification's body; the event's reason is what follows ": "
  };
  const std::string long_said = "ERROR " + std::string(400, 'x');
  const Case cases[] = {
      {"no last words", "", "sing-box stopped unexpectedly."},
      {"an error line", "ERROR [1 0ms] inbound/tun[tun-in]: open tun: operation not permitted",
       "sing-box stopped unexpectedly: ERROR [1 0ms] inbound/tun[tun-in]: open tun: operation not permitted"},
      {"a secret and an address in it", "ERROR start: password=hunter2 for alice@example.com",
       "sing-box stopped unexpectedly: ERROR start: password=[REDACTED] for a***@example.com"},
      {"too long for a notification", long_said,
       "sing-box stopped unexpectedly: " + long_said.substr(0, kDropReasonLimit) + "…"},
  };
  for (const auto& c : cases) {
    testing::FakeShell app;
    announce_drop(app, c.said);
    auto notes = app.notifications();
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0].title, "VPN connection lost") << c.name;
    EXPECT_EQ(notes[0].body, c.body) << c.name;
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].name, "vpn-dropped") << c.name;
    if (c.said.empty()) {
      EXPECT_TRUE(events[0].payload["reason"].is_null()) << c.name;
    } else {
      EXPECT_EQ("sing-box stopped unexpectedly: " + events[0].payload["reason"].get<std::string>(), c.body) << c.name;
    }
  }
}

TEST(AnnounceDrop, CutsOnlyAtACharacterBoundary) {
  testing::FakeShell app;
  // "é" is two bytes; the limit falls inside the last one.
  std::string said(kDropReasonLimit - 1, 'a');
  said += "é and more";
  announce_drop(app, said);
  auto reason = app.events()[0].payload["reason"].get<std::string>();
  EXPECT_EQ(reason, std::string(kDropReasonLimit - 1, 'a') + "…");
}

}  // namespace
}  // namespace kivo
