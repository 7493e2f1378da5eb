# A GTK 3 window with one text view and no accessibility bridge (start it with NO_AT_BRIDGE=1):
# `gtk-text-window.py FILE [COPY]` writes the view's text into FILE at every change (first the empty
# text, once the window is up); with COPY, the window puts that text on the clipboard when it first
# has the focus, as a user's earlier copy, and prints "copied". It prints "focused" whenever the
# window gets the focus. With PARLANDIO_UNNAMED=1 the window carries no application id.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib  # noqa: E402

if os.environ.get("PARLANDIO_UNNAMED") == "1":
    # GTK names the Wayland window after the program name; an empty one sends an empty id.
    GLib.set_prgname("")
from gi.repository import Gtk  # noqa: E402

path = sys.argv[1]


def write(buffer):
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(path + ".tmp", path)


window = Gtk.Window(title="Parlandio GTK target")
window.set_default_size(400, 200)
view = Gtk.TextView()
view.get_buffer().connect("changed", write)
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()


def copy(*_):
    window.disconnect(copying)
    Gtk.Clipboard.get_default(window.get_display()).set_text(sys.argv[2], -1)
    print("copied", flush=True)


window.connect("focus-in-event", lambda *_: print("focused", flush=True))
if len(sys.argv) > 2:
    copying = window.connect("focus-in-event", copy)
write(view.get_buffer())
Gtk.main()
