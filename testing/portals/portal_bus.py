"""What the stand-in portals share: the portal's name and object on the
session bus, its version property, and lines on standard input as commands.
serve() owns the name, registers `interface` (D-Bus introspection XML) at the
portal's path with `on_call`, prints "ready" once the name is held, calls
`on_command(words)` for each line of standard input, and ends when standard
input closes or the name is lost. `portal.connection` is the bus connection
once serve() has it.
"""
from gi.repository import Gio, GLib

PATH = "/org/freedesktop/portal/desktop"
NAME = "org.freedesktop.portal.Desktop"

connection = None


def emit(interface, signal, value, path=PATH):
    connection.emit_signal(None, path, interface, signal, value)
    connection.flush_sync(None)


def serve(interface, on_call, on_command):
    loop = GLib.MainLoop()

    def on_property(conn, sender, path, iface, name):
        return GLib.Variant("u", 1)

    def on_bus(conn, name):
        global connection
        connection = conn
        node = Gio.DBusNodeInfo.new_for_xml(interface)
        conn.register_object(PATH, node.interfaces[0], on_call, on_property, None)

    def on_name(conn, name):
        print("ready", flush=True)

    def on_line(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        on_command(line.split())
        return True

    import sys
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda c, n: loop.quit())
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
    loop.run()
