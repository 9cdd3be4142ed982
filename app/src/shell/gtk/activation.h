// A launcher's activation token, carried from a later start of Kivo to the running one so that
// the window it brings back may take the focus (xdg-activation on Wayland).
#pragma once

#include <gio/gio.h>

#include <string>

namespace kivo::gtk {

// Keeps the token the launcher gave this process (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID)
// and takes XDG_ACTIVATION_TOKEN out of the environment, so that no program Kivo starts inherits
// it (GTK takes DESKTOP_STARTUP_ID itself). Before gtk_init.
void take_launcher_token();

// The unique application whose activation carries the launcher's token to the running instance,
// where handed_activation_token() reads it. A new reference.
GApplication* new_handing_application(const char* id);

// The token of the activation being handled (its own start's, or a later start's), or "".
const std::string& handed_activation_token();

}  // namespace kivo::gtk
