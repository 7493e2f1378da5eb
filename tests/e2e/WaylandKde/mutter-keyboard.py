# Keeps a keyboard on mutter's seat (GTK windows become active only on a seat with a keyboard),
# through mutter's own remote-desktop interface; prints "ready" once it is there and holds it
# until ended. Each line on standard input is a chord of Linux key codes ("29 56 57" for
# Ctrl+Alt+Space): pressed in order, released in reverse, then "pressed <line>" is printed
# ("failed <line>: <error>" when mutter refused a key).
#
# The keys of a chord leave back to back, without waiting for mutter's answers in between: on a
# loaded machine a press answered before its release is sent can reach the window more than the
# repeat delay (0.5 s) before the release, and the window repeats the key.
import os
import signal
import sys

from gi.repository import Gio, GLib

# A gnome-shell starting cold on two loaded processors takes more than D-Bus's default 25 s to
# answer its first remote-desktop call at times; these are this helper's own bounds.
TIMEOUT_MS = 120000
SHIFT = 42
SESSION_INTERFACE = "org.gnome.Mutter.RemoteDesktop.Session"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, arguments=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, arguments,
                         GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)


session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
               reply="(o)").unpack()[0]
call(session, SESSION_INTERFACE, "Start")


def send(events, done):
    """Sends the (code, pressed) events in order without waiting in between; `done(error)` once
    mutter answered them all (error None, or the first error's text)."""
    pending = [len(events)]
    errors = []

    def answered(connection, result):
        try:
            connection.call_finish(result)
        except GLib.Error as error:
            errors.append(error.message)
        pending[0] -= 1
        if pending[0] == 0:
            done(errors[0] if errors else None)

    for code, pressed in events:
        bus.call("org.gnome.Mutter.RemoteDesktop", session, SESSION_INTERFACE, "NotifyKeyboardKeycode",
                 GLib.Variant("(ub)", (code, pressed)), None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None, answered)


def send_and_wait(events):
    loop = GLib.MainLoop()
    outcome = []

    def done(error):
        outcome.append(error)
        loop.quit()

    send(events, done)
    loop.run()
    return outcome[0]


# The virtual keyboard appears with its first key, and the first key of a new session is lost:
# Shift, twice, each press with its release.
for _ in range(2):
    error = send_and_wait([(SHIFT, True), (SHIFT, False)])
    if error:
        sys.exit("the seat's keyboard refused Shift: " + error)
print("ready", flush=True)

# On a loaded machine the Shift above was seen left down by the first keys typed: it is released
# once more before the first chord (mutter ignores the release of a key that is up).
first = [True]
buffered = [b""]


def chord(line):
    codes = [int(code) for code in line.split()]
    events = [(code, True) for code in codes] + [(code, False) for code in reversed(codes)]
    if first[0]:
        first[0] = False
        if SHIFT not in codes:
            events.insert(0, (SHIFT, False))

    def done(error):
        print(("failed %s: %s" % (line, error)) if error else "pressed " + line, flush=True)

    send(events, done)


def readable(channel, condition):
    # Read from the descriptor itself: lines that arrive together are all handled now, none left
    # in a buffer the watch does not see.
    data = os.read(sys.stdin.fileno(), 4096)
    if not data:
        return False
    buffered[0] += data
    *lines, buffered[0] = buffered[0].split(b"\n")
    for line in lines:
        if line.strip():
            chord(line.decode().strip())
    return True


GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, readable)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
GLib.MainLoop().run()
