#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "fake_shell.h"

namespace kivo::lifecycle {
namespace {

TEST(Lifecycle, SetupBuildsTheTray) {
  testing::FakeShell app;
  on_setup(app);
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->view.tooltip, "Kivo");
}

TEST(Lifecycle, SetupCompletesWithoutAWindowIcon) {
  testing::FakeShell app;
  app.window_icon = false;
  on_setup(app);  // the missing icon only costs the tray
  EXPECT_FALSE(app.tray);
  EXPECT_FALSE(app.exit_code());
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace kivo::lifecycle
