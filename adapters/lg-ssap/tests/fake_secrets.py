#!/usr/bin/python3
"""A Secret Service on the session bus that stores nothing. Prints "ready" once it owns
org.freedesktop.secrets.

    fake_secrets.py [silent | refuse | dismiss SECONDS]

silent (the default): takes every call and never answers, like a keyring whose unlock prompt
    nobody answers.
refuse: answers the calls that read (an empty store), and CreateItem and CreateCollection with
    the error org.freedesktop.DBus.Error.AccessDenied.
dismiss: as refuse, but CreateItem and CreateCollection hand out a prompt, which the user
    dismisses SECONDS after it is shown.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACES = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/><arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
ROOT = "/org/freedesktop/secrets"
mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
dismiss_after = float(sys.argv[2]) if mode == "dismiss" else 0
held = []  # invocations kept unanswered
prompts = 0


def refuse(invocation):
    if mode == "refuse":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "refusing to store")
        return
    global prompts
    prompts += 1
    path = f"{ROOT}/prompt/p{prompts}"
    conn = invocation.get_connection()
    info = NODE.lookup_interface("org.freedesktop.Secret.Prompt")

    completed = []

    def dismissed():
        # Once: a Dismiss call and the user's answer may both come.
        if not completed:
            completed.append(True)
            conn.emit_signal(None, path, info.name, "Completed",
                             GLib.Variant("(bv)", (True, GLib.Variant("o", "/"))))
        return GLib.SOURCE_REMOVE

    def on_prompt(_c, _s, _p, _i, method, _params, call):
        call.return_value(None)
        if method == "Prompt":
            GLib.timeout_add(int(dismiss_after * 1000), dismissed)
        else:
            dismissed()

    conn.register_object(path, info, on_prompt, None, None)
    invocation.return_value(GLib.Variant("(oo)", ("/", path)))


def on_service(_conn, _sender, _path, _iface, method, params, invocation):
    if mode == "silent":
        held.append(invocation)
    elif method == "OpenSession" and params[0] != "plain":
        # Secrets travel in the clear on this test bus; the client falls back to "plain".
        invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain only")
    elif method == "OpenSession":
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), f"{ROOT}/session/s1")))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(aoao)", ([], [])))
    elif method == "Unlock":
        invocation.return_value(GLib.Variant("(aoo)", ([], "/")))
    elif method == "GetSecrets":
        invocation.return_value(GLib.Variant("(a{o(oayays)})", ({},)))
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", (f"{ROOT}/collection/login",)))
    else:
        refuse(invocation)


def on_collection(_conn, _sender, _path, _iface, _method, _params, invocation):
    if mode == "silent":
        held.append(invocation)
    else:
        refuse(invocation)


def on_bus(conn, _name):
    conn.register_object(ROOT, NODE.lookup_interface("org.freedesktop.Secret.Service"), on_service, None, None)
    collection = NODE.lookup_interface("org.freedesktop.Secret.Collection")
    for path in (f"{ROOT}/aliases/default", f"{ROOT}/collection/login"):
        conn.register_object(path, collection, on_collection, None, None)


def on_name(_conn, _name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
