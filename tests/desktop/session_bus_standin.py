"""What the session-bus stand-ins share: owning a well-known name, serving one object under it,
and saying so on standard output once the name is theirs. Runs until SIGTERM."""
import signal
import sys

from gi.repository import Gio, GLib


def serve(name, path, xml, on_call, on_get=None, ready="ready"):
    loop = GLib.MainLoop()

    def on_bus(connection, _name):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        connection.register_object(path, info, on_call, on_get, None)

    def on_name(_connection, _name):
        print(ready, flush=True)

    def on_lost(_connection, _name):
        print("could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
