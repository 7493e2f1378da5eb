# A GTK 3 program that copies an image as an image viewer's "Copy" does: a 300×200 picture (a
# Gdk.Pixbuf) goes onto the CLIPBOARD with Gtk.Clipboard.set_image, and GTK serves it in every image
# format it lists for as long as the program runs (it lists icon formats too and refuses them for
# an image this large). Prints "copied" once it owns the clipboard.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

width, height = 300, 200
pixels = bytes(value % 256 for y in range(height) for x in range(width) for value in (x * 4 + y, y * 5, (x ^ y) * 3))
image = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(pixels), GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                                        width * 3)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
clipboard.set_image(image)
print("copied", flush=True)
Gtk.main()
