#!/usr/bin/python3
"""A stand-in for the desktop portal's settings on the session bus, whose
values the test changes while the app runs: it answers
org.freedesktop.portal.Settings Read and ReadAll from a table and, for each
line "NAMESPACE KEY TYPE VALUE" on standard input (TYPE b, u, d or s), stores
the value and emits SettingChanged. Prints "ready" once it holds the name.
  settings_portal.py [NAMESPACE KEY TYPE VALUE]...  (the values at start)
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"
NAME = "org.freedesktop.portal.Desktop"

values = {}
connection = None


def typed(kind, text):
    if kind == "b":
        return GLib.Variant("b", text == "true")
    if kind == "u":
        return GLib.Variant("u", int(text))
    if kind == "d":
        return GLib.Variant("d", float(text))
    return GLib.Variant("s", text)


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "Read":
        group, key = params.unpack()
        if (group, key) not in values:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
            return
        # Read answers the value wrapped once more than ReadOne would.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", values[(group, key)]),)))
    elif method == "ReadAll":
        table = {}
        for (group, key), value in values.items():
            table.setdefault(group, {})[key] = value
        invocation.return_value(GLib.Variant("(a{sa{sv}})", (table,)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_property(conn, sender, path, interface, name):
    return GLib.Variant("u", 1)


def on_line(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    parts = line.split(None, 3)
    if len(parts) == 4:
        group, key, kind, text = parts[0], parts[1], parts[2], parts[3].strip()
        values[(group, key)] = typed(kind, text)
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", (group, key, values[(group, key)])))
        connection.flush_sync(None)
        print("changed", group, key, text, flush=True)
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    conn.register_object(PATH, node.interfaces[0], on_call, on_property, None)


def on_name(conn, name):
    print("ready", flush=True)


args = sys.argv[1:]
for i in range(0, len(args) - 3, 4):
    values[(args[i], args[i + 1])] = typed(args[i + 2], args[i + 3])
loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda c, n: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
loop.run()
