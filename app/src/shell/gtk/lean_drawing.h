// Keeps the GL driver out of kivo-desktop's own process and the web process's script engine small, and these settings out of what it launches.
#pragma once

#include <gio/gio.h>

namespace kivo::gtk {

// Before gtk_init: GTK and WebKit read these once (the web process inherits them).
void prefer_lean_drawing();

// For launching another program (the browser): the environment without what prefer_lean_drawing
// set. A new reference.
GAppLaunchContext* launch_context_without_lean_drawing();

// Whether WebKit was kept from its render device: it then also leaves the screen's font resolution
// (the desktop's text scaling), GTK's dark preference and its animations setting out of what it
// gives the page.
bool render_device_hidden();

}  // namespace kivo::gtk
