#include "shell/gtk/save_dialog.h"

#include <glib.h>

#include <system_error>

namespace kivo::gtk {

std::filesystem::path save_dialog_folder(const char* documents, const std::filesystem::path& home) {
  std::error_code ec;
  if (documents && *documents && std::filesystem::is_directory(documents, ec)) return documents;
  return home;
}

std::optional<std::filesystem::path> run_save_dialog(GtkWindow* parent, const std::string& suggested_name) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save logs", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  // Without a folder of its own the chooser opens in the working directory, which for a program
  // started from the desktop is some system folder.
  auto folder = save_dialog_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir());
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

}  // namespace kivo::gtk
