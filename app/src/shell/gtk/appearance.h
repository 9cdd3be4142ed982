// The desktop's light or dark style, its animations and its text scaling, followed as they change,
// for the page.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kivo::gtk {

struct Appearance {
  bool dark = false;
  bool reduced_motion = false;  // the desktop's animations are off
  double zoom = 1.0;            // the page's zoom: the desktop's text scaling
  bool operator==(const Appearance&) const = default;
};

// The portal's org.freedesktop.appearance color-scheme (1 prefers dark, 2 prefers light, 0 says
// nothing) wins where it states a preference; otherwise GTK's own: the dark variant asked for, or
// a theme whose name marks it dark ("Adwaita-dark", "Adwaita:dark").
bool prefers_dark(std::optional<std::uint32_t> portal_color_scheme, bool gtk_prefers_dark, std::string_view gtk_theme);

// The page zoom for the screen's font resolution in dots per inch (96 is 1.0; unknown is 1.0),
// kept to what a layout can take.
double zoom_for_resolution(double dpi);

// Watches GTK's settings, the screen's resolution and, where a portal runs, its colour scheme, and
// calls on_change (on the event-loop thread) whenever what the page should show changes.
class DesktopAppearance {
 public:
  // follow_resolution: zoom by the screen's resolution; off where WebKit already does so itself.
  DesktopAppearance(bool follow_resolution, std::function<void(const Appearance&)> on_change);
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

  const Appearance& current() const { return current_; }

 private:
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_portal_read(GObject* bus, GAsyncResult* result, gpointer self);
  static void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self);
  void read_portal(const char* method);
  void take_portal_value(GVariant* value);
  Appearance read() const;
  void update();

  bool follow_resolution_;
  std::function<void(const Appearance&)> on_change_;
  Appearance current_;
  std::optional<std::uint32_t> portal_scheme_;
  GDBusConnection* bus_ = nullptr;
  guint portal_subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
  GtkSettings* settings_ = nullptr;
  GdkScreen* screen_ = nullptr;
};

}  // namespace kivo::gtk
