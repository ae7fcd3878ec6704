#!/usr/bin/python3
"""A stand-in for the desktop portal's global shortcuts on the session bus
(org.freedesktop.portal.GlobalShortcuts, version 1), played as a desktop that
offers them would: CreateSession and BindShortcuts return a Request object's
path and answer through its Response signal; each bound shortcut is printed as
"bind SESSION ID TRIGGER" (TRIGGER "-" when none was preferred), each session
closed as "closed SESSION". A line "activate ID" on standard input emits
Activated for ID in the last session bound. Prints "ready" once it holds the
name.
  global_shortcuts.py [--refuse] [--hold]
    --refuse: BindShortcuts answers "cancelled"
    --hold: BindShortcuts answers only once a line "answer" comes on standard
      input (printed "held" when asked, "answered" then), as a desktop that
      first asks the user which keys to use
"""
import sys

from gi.repository import Gio, GLib

import portal_bus
from portal_bus import PATH

PORTAL = """
<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
SESSION = """
<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
</interface></node>"""
refuse = "--refuse" in sys.argv[1:]
hold = "--hold" in sys.argv[1:]
held = []  # the answers kept back until "answer"
sessions = {}  # path -> registration id
last_session = None
serial = 0


def sender_part(sender):
    return sender[1:].replace(".", "_")


def token_of(options, kind):
    global serial
    serial += 1
    value = options.get(kind)
    return value if value else "t%d" % serial


def respond(request, code, results):
    # The answer comes after the call's reply, as a portal's dialog would.
    def emit():
        portal_bus.emit("org.freedesktop.portal.Request", "Response", GLib.Variant("(ua{sv})", (code, results)),
                        path=request)
        return False
    GLib.idle_add(emit)


def on_session_call(conn, sender, path, interface, method, params, invocation):
    if method == "Close" and path in sessions:
        conn.unregister_object(sessions.pop(path))
        print("closed", path, flush=True)
    invocation.return_value(None)


def on_call(conn, sender, path, interface, method, params, invocation):
    global last_session
    if method == "CreateSession":
        (options,) = params.unpack()
        request = "%s/request/%s/%s" % (PATH, sender_part(sender), token_of(options, "handle_token"))
        session = "%s/session/%s/%s" % (PATH, sender_part(sender), token_of(options, "session_handle_token"))
        node = Gio.DBusNodeInfo.new_for_xml(SESSION)
        sessions[session] = conn.register_object(session, node.interfaces[0], on_session_call, None, None)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "BindShortcuts":
        session, shortcuts, parent, options = params.unpack()
        request = "%s/request/%s/%s" % (PATH, sender_part(sender), token_of(options, "handle_token"))
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if session not in sessions:
            respond(request, 2, {})
            return
        bound = []
        for shortcut_id, info in shortcuts:
            trigger = info.get("preferred_trigger", "")
            print("bind", session, shortcut_id, trigger or "-", flush=True)
            bound.append((shortcut_id, {"description": GLib.Variant("s", info.get("description", "")),
                                        "trigger_description": GLib.Variant("s", trigger)}))
        def answer():
            global last_session
            if refuse:
                respond(request, 1, {})
                return
            last_session = session
            respond(request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", bound)})
        if hold:
            held.append(answer)
            print("held", request, flush=True)
            return
        answer()
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_command(words):
    if words == ["answer"]:
        for answer in held:
            answer()
        held.clear()
        print("answered", flush=True)
    elif len(words) == 2 and words[0] == "activate" and last_session:
        portal_bus.emit("org.freedesktop.portal.GlobalShortcuts", "Activated",
                        GLib.Variant("(osta{sv})", (last_session, words[1], 0, {})))
        print("activated", words[1], flush=True)


portal_bus.serve(PORTAL, on_call, on_command)
