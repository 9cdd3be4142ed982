/*
 * Sends desktop notifications by calling the freedesktop Notify method on the given session bus
 * connection, without blocking. The id from each reply is stored in one file-level variable. The
 * next call passes that id back as the id to replace, so repeated notices reuse one slot while the
 * service still shows it.
 */
#include "shell/gtk/notifications.h"

#include "config/build_config.h"
#include "shell/gtk/trace.h"

namespace kivo::gtk {
namespace {

// The id the service gave the last notification: a new drop replaces the old notice.
guint32 last_id = 0;

// GVariant "s" values must be valid UTF-8; invalid byte sequences are replaced rather than
// rejected, so a raw log line cannot make the message fail to build.
std::string valid_utf8(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Completion handler for the Notify call: on success it records the returned id for the next call
// to replace; on failure it only traces.
void on_sent(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!answer) {
    if (trace_enabled()) trace(std::string("notification not shown: ") + (error ? error->message : "no answer"));
    g_clear_error(&error);
    return;
  }
  g_variant_get(answer, "(u)", &last_id);
  g_variant_unref(answer);
  if (trace_enabled()) trace("notification shown");
}

}  // namespace

void send_notification(GDBusConnection* bus, const std::string& title, const std::string& body) {
  // A null connection means no session bus; the call is dropped with nothing shown.
  if (!bus) return;
  // Servers that take markup in the body would read "<" and "&" of a log line as markup.
  gchar* escaped = g_markup_escape_text(valid_utf8(body).c_str(), -1);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(config::kIdentifier));
  // Urgency byte 1 is "normal" in the notification specification.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // Arguments in the Notify signature's order: app name, id to replace (0 for none on the first
  // call), icon name, summary, markup-escaped body, no actions, hints, and -1 to leave the expiry
  // to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", config::kProductName, last_id, config::kIdentifier,
                                 valid_utf8(title).c_str(), escaped, &actions, &hints, -1);
  g_free(escaped);
  // The reply is awaited for at most 5000 ms; on_sent runs on the main context when it arrives or
  // fails.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_sent, nullptr);
}

}  // namespace kivo::gtk
