// The desktop's own "Save" dialog (a portal where the desktop has one).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::gtk {

// Runs the dialog over `parent` offering `suggested_name`; none when the user cancels.
// Event-loop thread only.
std::optional<std::filesystem::path> run_save_dialog(GtkWindow* parent, const std::string& suggested_name);

}  // namespace kivo::gtk
