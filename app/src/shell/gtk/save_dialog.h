// The desktop's own "Save" dialog (a portal where the desktop has one), and the folder it opens in.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivo::gtk {

// The folder the dialog opens in: `documents` (the user's documents folder, null when the desktop
// names none) when it is a folder, else `home`; never the program's working directory.
std::filesystem::path save_dialog_folder(const char* documents, const std::filesystem::path& home);

// Runs the dialog over `parent` offering `suggested_name`; none when the user cancels.
// Event-loop thread only.
std::optional<std::filesystem::path> run_save_dialog(GtkWindow* parent, const std::string& suggested_name);

}  // namespace kivo::gtk
