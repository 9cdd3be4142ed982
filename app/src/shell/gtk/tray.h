// The tray icon through Ayatana AppIndicator (StatusNotifierItem, or an X tray icon when no host runs).
#pragma once

#include <glib-object.h>

#include "core/result.h"
#include "app/shell.h"

namespace kivo::gtk {

// Builds the indicator with the menu of `spec`, which must outlive it. Event-loop thread only.
// AppIndicator reports no clicks: a left click opens the menu (the platform's way), and a middle
// click activates the first menu item ("Show Kivo").
Result<GObject*> create_indicator(TraySpec& spec);

}  // namespace kivo::gtk
