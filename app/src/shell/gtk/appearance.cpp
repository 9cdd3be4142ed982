/*
 * Works out the page's dark style, reduced motion and zoom from GTK settings, the screen's
 * resolution and the desktop portal's colour scheme. The constructor connects notify handlers,
 * takes a first reading, then asks for the session bus asynchronously. Once the bus arrives, it
 * subscribes to the portal's SettingChanged signal and reads color-scheme, retrying with the older
 * Read method when ReadOne is unknown. Every input change ends in update(), which recomputes the
 * whole Appearance through read() and calls on_change only when the result differs. One
 * cancellable covers all pending calls, so cancelling it in the destructor stops their callbacks
 * from reaching a freed object.
 */
#include "shell/gtk/appearance.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kivo::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// A portal that does not answer soon leaves the page on GTK's preference.
constexpr int kPortalTimeoutMs = 3000;

// A text shorter than the tail never matches.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; lowering lets
  // "Yaru-Dark" match "-dark".
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Only the values 1 and 2 decide; 0, any other number and no value fall through to GTK. For
// example, (7, false, "Adwaita-dark") is dark because of the theme suffix, while "Darkish" is not
// dark.
bool prefers_dark(std::optional<std::uint32_t> portal_color_scheme, bool gtk_prefers_dark, std::string_view gtk_theme) {
  if (portal_color_scheme == 1u) return true;
  if (portal_color_scheme == 2u) return false;
  if (gtk_prefers_dark) return true;
  std::string theme = lower(gtk_theme);
  return ends_with(theme, "-dark") || ends_with(theme, ":dark");
}

double zoom_for_resolution(double dpi) {
  // The negated test also rejects NaN, which fails every comparison; isfinite rejects infinity.
  if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0;
  // In hundredths, so that a resolution read twice never zooms the page by a rounding error.
  double zoom = std::round(dpi / 96.0 * 100.0) / 100.0;
  // For example, 120 dpi gives 1.25 and 24 dpi gives 0.25, which is raised to 0.5.
  return std::clamp(zoom, 0.5, 3.0);
}

DesktopAppearance::DesktopAppearance(bool follow_resolution, std::function<void(const Appearance&)> on_change)
    : follow_resolution_(follow_resolution), on_change_(std::move(on_change)) {
  // Either default may be null when there is no display, so every use of settings_ and screen_
  // checks it first.
  cancellable_ = g_cancellable_new();
  settings_ = gtk_settings_get_default();
  screen_ = gdk_screen_get_default();
  if (settings_) {
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_gtk_setting), this);
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
    g_signal_connect(settings_, "notify::gtk-xft-dpi", G_CALLBACK(on_gtk_setting), this);
    g_signal_connect(settings_, "notify::gtk-enable-animations", G_CALLBACK(on_gtk_setting), this);
  }
  if (screen_) g_signal_connect(screen_, "notify::resolution", G_CALLBACK(on_gtk_setting), this);
  // The first reading is taken before any portal answer, so portal_scheme_ is still empty and the
  // result comes from GTK alone.
  current_ = read();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, this);
}

DesktopAppearance::~DesktopAppearance() {
  g_cancellable_cancel(cancellable_);
  if (settings_) g_signal_handlers_disconnect_by_data(settings_, this);
  if (screen_) g_signal_handlers_disconnect_by_data(screen_, this);
  // Unsubscribes while the bus is still held, because the subscription passes a raw `this` to
  // on_portal_changed.
  if (bus_ && portal_subscription_) g_dbus_connection_signal_unsubscribe(bus_, portal_subscription_);
  g_clear_object(&bus_);
  g_clear_object(&cancellable_);
}

void DesktopAppearance::on_gtk_setting(GObject*, GParamSpec*, gpointer self) {
  static_cast<DesktopAppearance*>(self)->update();
}

void DesktopAppearance::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    // Cancelled: `data` is gone. No session bus: GTK's preference is all there is.
    g_clear_error(&error);
    return;
  }
  auto* self = static_cast<DesktopAppearance*>(data);
  // Takes the reference returned by g_bus_get_finish; the destructor releases it.
  self->bus_ = bus;
  // Listening first, so that a change between the read and its answer is not lost.
  self->portal_subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, self, nullptr);
  self->read_portal("ReadOne");
}

void DesktopAppearance::read_portal(const char* method) {
  g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, cancellable_, on_portal_read, this);
}

void DesktopAppearance::on_portal_read(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // Portals before version 2 know only Read, which wraps the value once more.
    const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_clear_error(&error);
    // Any other failure, including the timeout, leaves the reading made from GTK in place.
    if (!cancelled && old_portal) static_cast<DesktopAppearance*>(data)->read_portal("Read");
    return;
  }
  GVariant* value = nullptr;
  // The "v" format yields a new reference, which is released once the value has been taken.
  g_variant_get(reply, "(v)", &value);
  static_cast<DesktopAppearance*>(data)->take_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void DesktopAppearance::on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                          GVariant* parameters, gpointer data) {
  // Signals with any other shape are ignored rather than parsed.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings borrow from parameters and are compared before the call returns; only value
  // needs releasing.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0)
    static_cast<DesktopAppearance*>(data)->take_portal_value(value);
  g_variant_unref(value);
}

void DesktopAppearance::take_portal_value(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  // Unwraps any number of variant layers, so ReadOne's single wrapping and Read's double wrapping
  // end at the same value.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // Anything but a number is no stated preference.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
    portal_scheme_ = g_variant_get_uint32(inner);
  else
    portal_scheme_.reset();
  g_variant_unref(inner);
  update();
}

Appearance DesktopAppearance::read() const {
  gboolean gtk_dark = FALSE;
  gboolean animations = TRUE;
  gchar* theme = nullptr;
  // Without settings, the defaults apply: not dark, animations on, and no theme name.
  if (settings_)
    g_object_get(settings_, "gtk-application-prefer-dark-theme", &gtk_dark, "gtk-theme-name", &theme,
                 "gtk-enable-animations", &animations, nullptr);
  Appearance next;
  // GTK_THEME (say "Adwaita:dark") overrides the theme without changing the setting's name.
  const char* forced = g_getenv("GTK_THEME");
  // A non-empty GTK_THEME takes precedence over the theme setting, then the setting's name, then
  // "". The theme string is lowered into a copy, so freeing it afterwards is fine.
  next.dark = prefers_dark(portal_scheme_, gtk_dark, forced && *forced ? forced : theme ? theme : "");
  next.reduced_motion = !animations;
  g_free(theme);
  // Stays at 1.0 when not following the resolution or when there is no screen.
  next.zoom = follow_resolution_ && screen_ ? zoom_for_resolution(gdk_screen_get_resolution(screen_)) : 1.0;
  return next;
}

void DesktopAppearance::update() {
  Appearance next = read();
  // Several notifications that change nothing visible, such as a switch from one light theme to
  // another, produce no callback.
  if (next == current_) return;
  current_ = next;
  if (on_change_) on_change_(current_);
}

}  // namespace kivo::gtk
