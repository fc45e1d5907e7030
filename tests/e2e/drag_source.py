"""A file manager's stand-in: a window whose whole area can be dragged as one file (XDND, as a file
manager offers it). Run with Debian's python3 (python3-gi).

    drag_source.py URI

Shows a 200x200 window titled "drag-source" at the top left of the screen and prints "ready".
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    uri = sys.argv[1]
    win = Gtk.Window(title="drag-source")
    win.set_default_size(200, 200)
    win.move(0, 0)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drag me"))
    win.add(area)
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()
    area.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris([uri]))
    win.connect("destroy", Gtk.main_quit)

    def mapped(*_):
        print("ready", flush=True)
        return False

    win.connect("map-event", mapped)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
