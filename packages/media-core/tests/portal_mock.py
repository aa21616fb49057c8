#!/usr/bin/python3
"""A scripted desktop portal (org.freedesktop.portal.Desktop) for the screen-cast tests.

Usage: portal_mock.py SCENARIO_JSON

Owns the portal's name on the session bus of DBUS_SESSION_BUS_ADDRESS, prints "ready" once it
does, and then one line per call it receives: "call METHOD SENDER PARAMETERS" (parameters in
GVariant text form, option order kept), or "call Close REQUEST_PATH" for Request.Close.

Scenario keys, one object per method ("CreateSession", "SelectSources", "Start",
"OpenPipeWireRemote"), each optional:
  error          "org.Error.Name: message": answer the call with this D-Bus error
  response       response code of the Request (default 0)
  hold           true: return the request but never answer it
  other_path     true: make the request object at a path not derived from the handle token,
                 as portals before version 0.9 did
  spoof          true: a second connection sends a forged Response first
  malformed      true: the Response carries (s) instead of (ua{sv})
  session_handle (CreateSession) the session path to report
  streams        (Start) list of [node_id, {"size": [w, h]}]; absent means no "streams" entry
  restore_token  (Start) the token to hand back
  fd             (OpenPipeWireRemote) "pipe" (default), "pipewire" (a connection to the
                 PipeWire socket in XDG_RUNTIME_DIR) or "none" (a reply without descriptor)
Top-level "screencast": false leaves the ScreenCast interface out.
"""

import ctypes
import json
import os
import signal
import socket
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
REQUEST_IFACE = "org.freedesktop.portal.Request"

NODE_XML = """<node>
<interface name="org.freedesktop.portal.ScreenCast">
  <method name="CreateSession">
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="SelectSources">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="Start">
    <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/>
  </method>
  <method name="OpenPipeWireRemote">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Settings">
  <method name="Read">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
</interface>
<interface name="org.freedesktop.portal.Request">
  <method name="Close"/>
</interface>
</node>"""

# Ends with the test that started it, even when that one crashes.
ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

scenario = json.loads(sys.argv[1])
node = Gio.DBusNodeInfo.new_for_xml(NODE_XML)
screencast_info = node.lookup_interface("org.freedesktop.portal.ScreenCast")
settings_info = node.lookup_interface("org.freedesktop.portal.Settings")
request_info = node.lookup_interface(REQUEST_IFACE)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
spoofer = None
counter = [0]


def say(*words):
    print(*words, flush=True)


def sender_part(sender):
    return sender[1:].replace(".", "_")


def on_request_call(conn, sender, path, iface, method, params, invocation):
    say("call", method, path)
    invocation.return_value(None)


def results_for(method, step, options, sender):
    if method == "CreateSession":
        default = f"{PORTAL_PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        return {"session_handle": GLib.Variant("s", step.get("session_handle", default))}
    if method == "Start":
        results = {}
        if "streams" in step:
            streams = []
            for node_id, props in step["streams"]:
                entry = {"source_type": GLib.Variant("u", 1)}
                if "size" in props:
                    entry["size"] = GLib.Variant("(ii)", tuple(props["size"]))
                streams.append((node_id, entry))
            results["streams"] = GLib.Variant("a(ua{sv})", streams)
        if "restore_token" in step:
            results["restore_token"] = GLib.Variant("s", step["restore_token"])
        return results
    return {}


def open_remote(step, invocation):
    kind = step.get("fd", "pipe")
    if kind == "none":
        invocation.return_value(GLib.Variant("(h)", (0,)))
        return
    if kind == "pipewire":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        fd = sock.detach()
    else:
        fd, other = os.pipe()
        os.close(other)
    fds = Gio.UnixFDList.new_from_array([fd])
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def on_call(conn, sender, path, iface, method, params, invocation):
    say("call", method, sender, params.print_(True))
    step = scenario.get(method, {})
    if "error" in step:
        name, _, message = step["error"].partition(": ")
        invocation.return_dbus_error(name, message)
        return
    if method == "OpenPipeWireRemote":
        open_remote(step, invocation)
        return
    options = params.unpack()[-1]
    if step.get("other_path"):
        counter[0] += 1
        request_path = f"{PORTAL_PATH}/request/{sender_part(sender)}/old{counter[0]}"
    else:
        request_path = f"{PORTAL_PATH}/request/{sender_part(sender)}/{options['handle_token']}"
    registration = conn.register_object(request_path, request_info, on_request_call, None, None)
    invocation.return_value(GLib.Variant("(o)", (request_path,)))
    if step.get("hold"):
        return
    response = GLib.Variant("(ua{sv})", (step.get("response", 0), results_for(method, step, options, sender)))
    if step.get("malformed"):
        response = GLib.Variant("(s)", ("garbage",))

    def answer():
        if step.get("spoof"):
            forged = {"streams": GLib.Variant("a(ua{sv})", [(666, {})])}
            spoofer.emit_signal(sender, request_path, REQUEST_IFACE, "Response",
                                GLib.Variant("(ua{sv})", (0, forged)))
            spoofer.flush_sync(None)
        conn.emit_signal(sender, request_path, REQUEST_IFACE, "Response", response)
        conn.unregister_object(registration)
        return False

    # The spoofed answer goes first; the real one comes once it has surely been delivered.
    GLib.timeout_add(200 if step.get("spoof") else 5, answer)


def get_property(conn, sender, path, iface, name):
    say("call", "Get", sender, f"('{iface}', '{name}')")
    return GLib.Variant("u", 4)


if any(step.get("spoof") for step in scenario.values() if isinstance(step, dict)):
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    spoofer = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

if scenario.get("screencast", True):
    bus.register_object(PORTAL_PATH, screencast_info, on_call, get_property, None)
bus.register_object(PORTAL_PATH, settings_info, on_call, None, None)

loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE,
                               lambda *args: say("ready"), None)
loop.run()
