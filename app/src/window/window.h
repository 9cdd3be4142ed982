// The main window and the tray as the backend sees them: close hides, focus is announced, the tray shows or quits.
#pragma once

#include <string>

#include "core/result.h"
#include "app/shell.h"

namespace kivo {

// Events of the main window that the shell passes on; the handler ignores anything else.
enum class WindowEvent { CloseRequested, FocusGained, FocusLost, Other };

// What the shell does with a close request after the handler saw it.
enum class CloseAction { Proceed, Prevent };

// Creates the tray icon ("Show Kivo", "Quit", tooltip "Kivo"); "missing window icon" without an icon.
Status build_tray(Shell& app);

void handle_tray_menu(Shell& app, const std::string& id);
// A released left button shows the window; every other tray event is ignored.
void handle_tray_click(Shell& app, const TrayClick& click);
CloseAction handle_main_window_event(Shell& app, WindowEvent event);

void emit_main_window_focused(Shell& app);
void emit_main_window_visible(Shell& app, bool visible);

}  // namespace kivo
