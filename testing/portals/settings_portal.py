#!/usr/bin/python3
"""A stand-in for the desktop portal's settings on the session bus, whose
values the test changes while the app runs: it answers
org.freedesktop.portal.Settings Read and ReadAll from a table and, for each
line "NAMESPACE KEY TYPE VALUE" on standard input (TYPE b, u, d or s), stores
the value and emits SettingChanged. Prints "ready" once it holds the name.
  settings_portal.py [NAMESPACE KEY TYPE VALUE]...  (the values at start)
"""
import sys

from gi.repository import GLib

import portal_bus

INTERFACE = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="v" direction="out"/></method>
  <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""

values = {}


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


def on_command(words):
    if len(words) < 4:
        return
    # The value is the rest of the line, spaces and all.
    group, key, kind, text = words[0], words[1], words[2], " ".join(words[3:])
    values[(group, key)] = typed(kind, text)
    portal_bus.emit("org.freedesktop.portal.Settings", "SettingChanged",
                    GLib.Variant("(ssv)", (group, key, values[(group, key)])))
    print("changed", group, key, text, flush=True)


args = sys.argv[1:]
for i in range(0, len(args) - 3, 4):
    values[(args[i], args[i + 1])] = typed(args[i + 2], args[i + 3])
portal_bus.serve(INTERFACE, on_call, on_command)
