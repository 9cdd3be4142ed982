// The embedded Kivo icon set: the default window icon and the file the tray host reads.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace kivo::gtk {

// Sets the icon set as every window's default icon; false when none of it could be loaded.
bool install_default_window_icon();

// Writes the tray's icons into `dir` as "kivo-disconnected.png", "kivo-connecting.png",
// "kivo-connected.png" and "kivo-error.png" (tray hosts read icons from files).
Status write_tray_icons(const std::filesystem::path& dir);

}  // namespace kivo::gtk
