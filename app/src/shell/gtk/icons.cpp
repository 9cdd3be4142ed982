#include "shell/gtk/icons.h"

#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <system_error>

namespace kivo::gtk {
namespace {

// The window's icon, uploaded to the display server whole as the window is shown. Launchers take
// the larger sizes from the installed icon theme; a 512 px one here cost a megabyte of pixels to
// decode and send at every start.
constexpr int kSizes[] = {16, 32, 48, 64, 128, 256};
constexpr int kTraySize = 64;

constexpr const char* kTrayStates[] = {"disconnected", "connecting", "connected", "error"};

std::string resource_path(int size) { return "/dev/kivo/desktop/icons/kivo-" + std::to_string(size) + ".png"; }

Status write_resource(const std::string& resource, const std::filesystem::path& file) {
  GBytes* png = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!png) return err("missing window icon");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
  // Every start after the first finds the same icon there: replacing it would cost a sync of the
  // disk on the event-loop thread while the window comes up.
  gchar* existing = nullptr;
  gsize existing_size = 0;
  bool same = g_file_get_contents(file.c_str(), &existing, &existing_size, nullptr) && existing_size == size &&
              std::memcmp(existing, data, size) == 0;
  g_free(existing);
  if (same) {
    g_bytes_unref(png);
    return {};
  }
  GError* error = nullptr;
  bool ok = g_file_set_contents(file.c_str(), data, static_cast<gssize>(size), &error);
  g_bytes_unref(png);
  if (!ok) {
    std::string text = "tray icon: " + std::string(error->message);
    g_clear_error(&error);
    return err(text);
  }
  return {};
}

}  // namespace

bool install_default_window_icon() {
  GList* icons = nullptr;
  for (int size : kSizes) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(resource_path(size).c_str(), nullptr))
      icons = g_list_append(icons, pixbuf);
  }
  if (!icons) return false;
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  return true;
}

Status write_tray_icons(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("tray icon: " + dir.string() + ": " + ec.message());
  for (const char* state : kTrayStates) {
    std::string name = std::string("kivo-") + state;
    KIVO_CHECK(write_resource("/dev/kivo/desktop/icons/kivo-tray-" + std::string(state) + "-" + std::to_string(kTraySize) + ".png",
                              dir / (name + ".png")));
  }
  return {};
}

}  // namespace kivo::gtk
