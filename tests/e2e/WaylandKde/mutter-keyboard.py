# Keeps a keyboard on mutter's seat (GTK windows become active only on a seat with a keyboard),
# through mutter's own remote-desktop interface; prints "ready" once it is there and holds it
# until ended. Each line on standard input is a chord of Linux key codes ("29 56 57" for
# Ctrl+Alt+Space): pressed in order, released in reverse, then "pressed <line>" is printed.
import signal
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, arguments=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, arguments,
                         GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               reply="(o)").unpack()[0]
call(session, "org.gnome.Mutter.RemoteDesktop.Session", "Start")


def key(code, pressed):
    call(session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
         GLib.Variant("(ub)", (code, pressed)))


# The virtual keyboard appears with its first key, and the first key of a new session is lost:
# Shift, twice.
for _ in range(2):
    for pressed in (True, False):
        key(42, pressed)
print("ready", flush=True)


def chord(channel, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    codes = [int(code) for code in line.split()]
    for code in codes:
        key(code, True)
    for code in reversed(codes):
        key(code, False)
    print("pressed " + line.strip(), flush=True)
    return True


GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, chord)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
GLib.MainLoop().run()
