// The tray icon through Ayatana AppIndicator (StatusNotifierItem, or an X tray icon when no host runs).
#pragma once

#include <glib-object.h>

#include "core/result.h"
#include "app/shell.h"

namespace kivo::gtk {

// Builds the indicator showing `spec.view`; `spec` must outlive it. Event-loop thread only.
// AppIndicator reports no clicks: a left click opens the menu (the platform's way), and a middle
// click activates "Show Kivo".
Result<GObject*> create_indicator(TraySpec& spec);

// Shows `view` on the indicator made from `spec`, touching only what differs, and keeps it as
// `spec.view`. Event-loop thread only.
void update_indicator(GObject* indicator, TraySpec& spec, TrayView view);

}  // namespace kivo::gtk
