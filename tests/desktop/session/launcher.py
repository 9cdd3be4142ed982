#!/usr/bin/env python3
"""A launcher as a Wayland desktop has one: a window that, when a key is pressed in it, asks the
compositor for an activation token tied to that input and starts COMMAND with it in
XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID. Prints "mapped" once shown, "launched" and "status N"
when COMMAND ended, and stays open (holding the focus it had) until SIGTERM.

  launcher.py COMMAND…
"""
import os
import signal
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="launcher")
window.set_default_size(240, 120)
started = False


def on_key(_widget, _event):
    global started
    if started:
        return True
    started = True
    # The token GDK asks for carries the serial of this key press, as a launcher's does.
    context = Gdk.Display.get_default().get_app_launch_context()
    info = Gio.AppInfo.create_from_commandline(sys.argv[1], "kivo", Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION)
    token = context.get_startup_notify_id(info, [])
    if not token:
        print("no token", flush=True)
        return True
    env = dict(os.environ, XDG_ACTIVATION_TOKEN=token, DESKTOP_STARTUP_ID=token)
    child = subprocess.Popen(sys.argv[1:], env=env)
    print("launched", flush=True)

    def ended(_pid, status):
        print("status %d" % os.waitstatus_to_exitcode(status), flush=True)

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
    return True


window.connect("key-press-event", on_key)
window.connect("map-event", lambda *_: print("mapped", flush=True))
window.show_all()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
Gtk.main()
