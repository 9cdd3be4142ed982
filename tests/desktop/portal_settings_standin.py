#!/usr/bin/env python3
"""A desktop portal's Settings stand-in on the session bus: owns org.freedesktop.portal.Desktop
and answers org.freedesktop.appearance color-scheme (ReadOne, and Read with the value wrapped once
more, as old portals do) with the value given as the first argument (1 prefers dark, 2 light).
SIGUSR1 switches between 1 and 2 and says so with SettingChanged, as a portal does when the user
changes the desktop's style. Prints "ready" once it owns the name; runs until SIGTERM."""
import signal
import sys

from gi.repository import Gio, GLib

from session_bus_standin import serve

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s"/><arg type="s"/><arg type="v"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 1


def on_call(_connection, _sender, _path, _interface, method, parameters, invocation):
    space, key = parameters.unpack()
    if (space, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        return
    value = GLib.Variant("u", scheme)
    if method == "Read":
        value = GLib.Variant("v", value)
    invocation.return_value(GLib.Variant("(v)", (value,)))


def on_get(_connection, _sender, _path, _interface, _prop):
    return GLib.Variant("u", 2)


def flip():
    global scheme
    scheme = 2 if scheme == 1 else 1
    # The connection the name was taken on: one per process.
    Gio.bus_get_sync(Gio.BusType.SESSION, None).emit_signal(
        None, PATH, INTERFACE, "SettingChanged",
        GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", scheme))))
    print("color-scheme %d" % scheme, flush=True)
    return GLib.SOURCE_CONTINUE


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, flip)
serve(NAME, PATH, XML, on_call, on_get)
