/*
 * Table tests of the two pure functions behind DesktopAppearance: how the portal's colour scheme,
 * GTK's dark flag and the theme name combine into a dark style, and how a font resolution becomes
 * a page zoom.
 */
#include "shell/gtk/appearance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kivo::gtk {
namespace {

TEST(Appearance, ThePortalsStatedPreferenceWinsAndGtksOwnOtherwise) {
  struct Case {
    std::optional<std::uint32_t> portal;
    bool gtk_dark;
    std::string theme;
    bool dark;
  };
  // The rows with 0 and 7 show that only 1 and 2 override GTK; 7 falls through to the "-dark"
  // theme suffix.
  const Case cases[] = {
      {std::nullopt, false, "Adwaita", false},
      {std::nullopt, true, "Adwaita", true},
      {std::nullopt, false, "Adwaita-dark", true},
      {std::nullopt, false, "Adwaita:dark", true},
      {std::nullopt, false, "Yaru-Dark", true},
      {std::nullopt, false, "Darkish", false},
      {1u, false, "Adwaita", true},
      {2u, true, "Adwaita-dark", false},
      // No preference stated (or a value no portal defines): GTK's.
      {0u, true, "Adwaita", true},
      {0u, false, "Adwaita", false},
      {7u, false, "Adwaita-dark", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefers_dark(c.portal, c.gtk_dark, c.theme), c.dark)
        << "portal " << (c.portal ? std::to_string(*c.portal) : "none") << ", GTK dark " << c.gtk_dark << ", theme "
        << c.theme;
  }
}

TEST(Appearance, TheZoomFollowsTheFontResolutionWithinWhatALayoutTakes) {
  // For 96.4 dpi, 96.4/96×100 rounds to 100, which gives exactly 1.0. For 960 dpi the zoom is 10,
  // which is cut to 3.0. For -1 and 0 the zoom is 1.0 because neither is positive.
  const std::pair<double, double> cases[] = {
      {96, 1.0}, {144, 1.5}, {120, 1.25}, {96.4, 1.0}, {-1, 1.0}, {0, 1.0}, {24, 0.5}, {960, 3.0},
  };
  for (const auto& [dpi, zoom] : cases) EXPECT_DOUBLE_EQ(zoom_for_resolution(dpi), zoom) << dpi << " dpi";
  // NaN fails the positivity test and so gives 1.0 rather than a NaN zoom.
  EXPECT_DOUBLE_EQ(zoom_for_resolution(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

}  // namespace
}  // namespace kivo::gtk
