// The main window and the tray as the backend sees them: close hides (or minimises where no tray
// can bring it back), focus is announced, the tray and a second start show it, the tray quits.
#pragma once

#include <string>

#include "core/result.h"
#include "app/shell.h"
#include "window/tray_state.h"

namespace kivo {

// Events of the main window that the shell passes on; the handler ignores anything else.
enum class WindowEvent { CloseRequested, FocusGained, FocusLost, Other };

// What the shell does with a close request after the handler saw it.
enum class CloseAction { Proceed, Prevent };

// Creates the tray icon ("Show Kivo", "Quit", tooltip "Kivo", the disconnected icon) until the
// interface reports the connection; "missing window icon" without an icon.
Status build_tray(Shell& app);

// Shows the connection the interface reports in the tray (icon, tooltip, menu).
Status set_tray_state(Shell& app, const TrayState& state);

// "show" and "quit" act here; "connect" and "disconnect" are the interface's to run, so they are
// passed on as the events "tray-connect" and "tray-disconnect".
void handle_tray_menu(Shell& app, const std::string& id);
// Kivo was started again while it runs: the running window comes to the front.
void handle_second_start(Shell& app);
// A tray host came (`present`) or went. One going while the window is hidden would leave only a
// second start as the way back: the window is minimised instead, where the desktop shows it.
void handle_tray_host_change(Shell& app, bool present);
// Started with "--hidden" (at login), once it is known whether a tray host is there: with one the
// window stays hidden, the tray being the way in; without one it is shown, since nothing else
// could bring it up.
void handle_hidden_start(Shell& app, bool tray_host);
CloseAction handle_main_window_event(Shell& app, WindowEvent event);

// Hands a web address (http or https) to the default browser; "open browser: {reason}" when it is
// not one or no browser could be started.
Status open_in_browser(Shell& app, const std::string& url);

void emit_main_window_focused(Shell& app);
void emit_main_window_visible(Shell& app, bool visible);

}  // namespace kivo
