#!/usr/bin/env python3
"""A desktop notification service stand-in on the session bus: owns org.freedesktop.Notifications
as a desktop's notification daemon does, answers Notify with an id, and prints each notification
as one JSON line {"app", "replaces", "summary", "body", "hints"}. Prints "listening" once it owns
the name and runs until it is ended."""
import json

from gi.repository import GLib

from session_bus_standin import serve

NAME = "org.freedesktop.Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""
last_id = 0


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "Notify":
        app, replaces, _icon, summary, body, _actions, hints, _timeout = params.unpack()
        last_id = replaces or last_id + 1
        print(json.dumps({"app": app, "replaces": replaces, "summary": summary, "body": body,
                          "hints": {k: str(v) for k, v in hints.items()}}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "kivo tests", "1", "1.2")))
    else:
        invocation.return_value(None)


serve(NAME, "/org/freedesktop/Notifications", XML, on_call, ready="listening")
