# Stand-ins for the desktop's RemoteDesktop portal on the session bus. Each grants every request for
# the keyboard without a dialog and forwards the keys to mutter's own remote-desktop interface.
#   remote-desktop-portal.py backend BUS-NAME
#       a backend (org.freedesktop.impl.portal.RemoteDesktop) under BUS-NAME, behind the real
#       xdg-desktop-portal
#   remote-desktop-portal.py portal
#       the portal itself (org.freedesktop.portal.Desktop) in version 2, which remembers grants and
#       hands out restore tokens, as xdg-desktop-portal does from 1.17 on
#   remote-desktop-portal.py portal refuse-release CODE[,CODE...] [SECONDS|forever]
#       the same, refusing with an error, as a D-Bus proxy may, the first release of each key CODE
#       after the first Insert pressed (the paste chord's, not the lone Shift that opens a session);
#       with SECONDS every release of these keys from that first refusal on for so long, or for good
#   remote-desktop-portal.py portal withhold-press CODE [version-1]
#       the same, passing the first press of key CODE on to mutter but never answering it; with
#       version-1 in version 1, which remembers no grant (as Debian 12's xdg-desktop-portal)
# It writes one line per decision to standard output:
#   "asked"    a start without a grant to restore: a real desktop shows its dialog here
#   "restored" a start that restores an earlier grant
# and "ready" once its bus name is taken.
import signal
import sys
import time
import uuid

from gi.repository import Gio, GLib

KEYBOARD = 1
RESTORE_DATA = ("parlandio-stand-in", 1, KEYBOARD)

ARGS = {
    "request": '<arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>',
    "key": '<arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>'
           '<arg type="i" name="code" direction="in"/><arg type="u" name="state" direction="in"/>',
}
BACKEND = """
<node>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>{request}
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>{request}
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>{request}
    </method>
    <method name="NotifyKeyboardKeycode">{key}</method>
    <method name="NotifyKeyboardKeysym">{key}</method>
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
PORTAL = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeycode">{key}</method>
    <method name="NotifyKeyboardKeysym">{key}</method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

mode = sys.argv[1]
xml = BACKEND if mode == "backend" else PORTAL
for placeholder, arguments in ARGS.items():
    xml = xml.replace("{%s}" % placeholder, arguments)
node = Gio.DBusNodeInfo.new_for_xml(xml)
prefix = "org.freedesktop.impl.portal." if mode == "backend" else "org.freedesktop.portal."
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sessions = {}
tokens = set()  # the restore tokens the portal handed out and not yet taken back


def say(line):
    print(line, flush=True)


def mutter(path, interface, method, arguments=None, reply=None):
    # The stand-in's own bound for mutter's answers, sized for two busy processors; the
    # application's bounds for the portal's answers are its own.
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, arguments,
                         GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NONE, 60000, None)


class Session:
    def __init__(self, handle):
        self.handle = handle
        self.restored = False
        self.persist = 0
        self.mutter = None
        self.registration = bus.register_object(handle, node.lookup_interface(prefix + "Session"),
                                                self.call, lambda *_: GLib.Variant("u", 1), None)

    def call(self, connection, sender, path, interface, method, arguments, invocation):
        say("closed")
        self.close()
        invocation.return_value(None)

    def start(self):
        say("restored" if self.restored else "asked")
        self.mutter = mutter("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                             reply="(o)").unpack()[0]
        mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", "Start")

    def key(self, method, code, state):
        # Answered once mutter took the key, as the application takes a key's answer to mean.
        if self.mutter:
            mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", method,
                   GLib.Variant("(ub)", (code, state != 0)))

    def close(self):
        if self.mutter:
            mutter(self.mutter, "org.gnome.Mutter.RemoteDesktop.Session", "Stop")
            self.mutter = None
        if self.registration:
            bus.unregister_object(self.registration)
            self.registration = 0
        sessions.pop(self.handle, None)


def backend_call(connection, sender, path, interface, method, arguments, invocation):
    answer = (0, {})
    if method == "CreateSession":
        sessions[arguments[1]] = Session(arguments[1])
    elif method == "SelectDevices":
        session = sessions[arguments[1]]
        # The frontend hands back, unpacked, what an earlier start returned for the token it got.
        session.restored = arguments[3].get("restore_data") == RESTORE_DATA
        session.persist = arguments[3].get("persist_mode", 0)
    elif method == "Start":
        session = sessions[arguments[1]]
        session.start()
        results = {"devices": GLib.Variant("u", KEYBOARD)}
        if session.persist:
            results["persist_mode"] = GLib.Variant("u", session.persist)
            results["restore_data"] = GLib.Variant("(suv)", (RESTORE_DATA[0], RESTORE_DATA[1],
                                                             GLib.Variant("u", KEYBOARD)))
        answer = (0, results)
    else:
        sessions.get(arguments[0]) and sessions[arguments[0]].key(method, arguments[2], arguments[3])
        invocation.return_value(None)
        return
    invocation.return_value(GLib.Variant("(ua{sv})", answer))


refused = set()
refusing_for = None  # seconds from the first refusal; None: once per key
first_refusal = None
withheld_press = None  # the key whose first press goes on unanswered
withheld = []  # its call, kept so it is never answered
if len(sys.argv) > 3 and sys.argv[2] == "withhold-press":
    withheld_press = int(sys.argv[3])
if len(sys.argv) > 3 and sys.argv[2] == "refuse-release":
    refused = {int(code) for code in sys.argv[3].split(",")}
    if len(sys.argv) > 4:
        refusing_for = float("inf") if sys.argv[4] == "forever" else float(sys.argv[4])


def refuses(code):
    global first_refusal
    if code not in refused:
        return False
    if refusing_for is None:
        refused.discard(code)
        return True
    now = time.monotonic()
    if first_refusal is None:
        first_refusal = now
    return now - first_refusal < refusing_for


pasted = False
INSERT = 110


def portal_call(connection, sender, path, interface, method, arguments, invocation):
    global pasted, withheld_press
    if method.startswith("Notify") and arguments[2] == withheld_press and arguments[3] != 0:
        withheld_press = None
        say("withheld press %d" % arguments[2])
        sessions.get(arguments[0]) and sessions[arguments[0]].key(method, arguments[2], arguments[3])
        withheld.append(invocation)
        return
    pasted = pasted or (method.startswith("Notify") and arguments[2] == INSERT and arguments[3] != 0)
    if method.startswith("Notify") and pasted and arguments[3] == 0 and refuses(arguments[2]):
        say("refused release %d" % arguments[2])
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused")
        return
    if method.startswith("Notify"):
        sessions.get(arguments[0]) and sessions[arguments[0]].key(method, arguments[2], arguments[3])
        invocation.return_value(None)
        return
    options = arguments[-1]
    caller = sender[1:].replace(".", "_")
    request = "/org/freedesktop/portal/desktop/request/%s/%s" % (caller, options["handle_token"])
    results = {}
    if method == "CreateSession":
        handle = "/org/freedesktop/portal/desktop/session/%s/%s" % (caller, options["session_handle_token"])
        sessions[handle] = Session(handle)
        results["session_handle"] = GLib.Variant("s", handle)
    elif method == "SelectDevices":
        session = sessions[arguments[0]]
        token = options.get("restore_token")
        session.restored = token in tokens
        tokens.discard(token)  # a token serves one start
        session.persist = options.get("persist_mode", 0)
    elif method == "Start":
        session = sessions[arguments[0]]
        session.start()
        results["devices"] = GLib.Variant("u", KEYBOARD)
        if session.persist == 2:
            token = str(uuid.uuid4())
            tokens.add(token)
            results["restore_token"] = GLib.Variant("s", token)
    invocation.return_value(GLib.Variant("(o)", (request,)))

    # The answer follows the request's handle, as a signal of the request object.
    def respond():
        bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (0, results)))
        return False

    GLib.idle_add(respond)


if mode == "backend":
    interface, call, name, version = "org.freedesktop.impl.portal.RemoteDesktop", backend_call, sys.argv[2], 2
else:
    interface, call, name, version = "org.freedesktop.portal.RemoteDesktop", portal_call, \
        "org.freedesktop.portal.Desktop", 1 if "version-1" in sys.argv else 2
bus.register_object("/org/freedesktop/portal/desktop", node.lookup_interface(interface), call,
                    lambda c, s, p, i, prop: GLib.Variant("u", KEYBOARD if prop == "AvailableDeviceTypes" else version),
                    None)
Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, lambda *_: say("ready"), None)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
GLib.MainLoop().run()
