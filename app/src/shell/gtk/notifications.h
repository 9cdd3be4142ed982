// Desktop notifications through the session bus's notification service (org.freedesktop.Notifications).
#pragma once

#include <gio/gio.h>

#include <string>

namespace kivo::gtk {

// Sends one notification over `bus`, replacing the one sent before it where the service still
// shows it. Asynchronous and silent: no bus, no service or a refusal shows nothing and prints
// nothing (GNotification's own path warns when no service runs). Event-loop thread only.
void send_notification(GDBusConnection* bus, const std::string& title, const std::string& body);

}  // namespace kivo::gtk
