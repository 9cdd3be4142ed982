// The commands of `kivo-desktop --status/--connect/…` between a later start and the running
// instance, over the session bus the unique application already holds (no socket of its own).
#pragma once

#include <gio/gio.h>

namespace kivo::gtk {

class GtkShell;

// The running instance's side: the object that takes the commands, beside the application's own.
void serve_remote_commands(GtkShell& shell, GApplication* application);

}  // namespace kivo::gtk
