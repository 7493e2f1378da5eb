# A stand-in for a desktop's RemoteDesktop portal backend (org.freedesktop.impl.portal.RemoteDesktop)
# on the session bus, behind the real xdg-desktop-portal: it grants every request for the keyboard
# without a dialog and forwards the keys to mutter's own remote-desktop interface.
# It writes one line per decision to standard output:
#   "asked"    a start without restore data: a real backend shows its dialog here
#   "restored" a start with the restore data this backend handed out earlier
# `remote-desktop-portal.py BUS-NAME` takes BUS-NAME and prints "ready" once it is there.
import signal
import sys

from gi.repository import Gio, GLib

KEYBOARD = 1
RESTORE_DATA = ("parlandio-stand-in", 1, GLib.Variant("u", KEYBOARD))

INTERFACES = """
<node>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def mutter(path, interface, method, arguments=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, arguments,
                         GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)


class Session:
    def __init__(self, handle):
        self.handle = handle
        self.restored = False
        self.mutter = None
        self.registration = bus.register_object(handle, node.lookup_interface("org.freedesktop.impl.portal.Session"),
                                                self.call, self.property, None)

    def call(self, connection, sender, path, interface, method, arguments, invocation):
        self.close()
        invocation.return_value(None)

    def property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def start(self):
        self.mutter = mutter("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                             reply="(o)").unpack()[0]
        mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", "Start")

    def key(self, method, code, state):
        mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", method, GLib.Variant("(ub)", (code, state != 0)))

    def close(self):
        if self.mutter:
            mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", "Stop")
            self.mutter = None
        if self.registration:
            bus.unregister_object(self.registration)
            self.registration = 0
        sessions.pop(self.handle, None)


sessions = {}


def say(line):
    print(line, flush=True)


def portal_call(connection, sender, path, interface, method, arguments, invocation):
    if method == "CreateSession":
        sessions[arguments[1]] = Session(arguments[1])
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method == "SelectDevices":
        session = sessions[arguments[1]]
        options = arguments[3]
        # The frontend hands back, unpacked, what an earlier start returned for the token it got.
        session.restored = options.get("restore_data") == (RESTORE_DATA[0], RESTORE_DATA[1], KEYBOARD)
        session.persist = options.get("persist_mode", 0)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
    elif method == "Start":
        session = sessions[arguments[1]]
        say("restored" if session.restored else "asked")
        session.start()
        results = {"devices": GLib.Variant("u", KEYBOARD)}
        if session.persist:
            results["persist_mode"] = GLib.Variant("u", session.persist)
            results["restore_data"] = GLib.Variant("(suv)", RESTORE_DATA)
        invocation.return_value(GLib.Variant("(ua{sv})", (0, results)))
    elif method in ("NotifyKeyboardKeycode", "NotifyKeyboardKeysym"):
        session = sessions.get(arguments[0])
        if session and session.mutter:
            session.key(method, arguments[2], arguments[3])
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", KEYBOARD if name == "AvailableDeviceTypes" else 2)


bus.register_object("/org/freedesktop/portal/desktop", node.lookup_interface("org.freedesktop.impl.portal.RemoteDesktop"),
                    portal_call, portal_property, None)
Gio.bus_own_name_on_connection(bus, sys.argv[1], Gio.BusNameOwnerFlags.NONE, lambda *_: say("ready"), None)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
GLib.MainLoop().run()
