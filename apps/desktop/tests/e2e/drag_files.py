#!/usr/bin/python3
"""Drags files onto a point of the screen and drops them there, as a file manager does.

Usage: drag_files.py <x> <y> <file>...   (root window coordinates)

A GTK drag source in its own process, so the program sees a drag from another application. The
pointer is moved over the target and the drop is made by the drag protocol itself; no input
device is needed. Exits 0 once the target has answered the drop, 1 if it refused or never answered.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TIMEOUT_MS = 20000


def main():
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(path, None) for path in sys.argv[3:]]
    outcome = {"done": False, "ok": False}

    window = Gtk.Window(title="drag source")
    # Out of the way of the drop point: the bottom right corner of the screen.
    root = Gdk.get_default_root_window()
    window.set_default_size(80, 40)
    window.move(root.get_width() - 90, root.get_height() - 50)
    source = Gtk.Label(label="files")
    box = Gtk.EventBox()
    box.add(source)
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))

    def finish(ok):
        if not outcome["done"]:
            outcome.update(done=True, ok=ok)
            Gtk.main_quit()

    box.connect("drag-end", lambda _w, context: finish(context.get_dest_window() is not None))
    box.connect("drag-failed", lambda *_: finish(False) or False)

    def start():
        targets = Gtk.TargetList.new([])
        targets.add_uri_targets(0)
        context = box.drag_begin_with_coordinates(targets, Gdk.DragAction.COPY, 1, None, 5, 5)
        screen = window.get_screen()
        time = Gtk.get_current_event_time()
        dest, protocol = Gdk.drag_find_window_for_screen(context, window.get_window(), screen, x, y)
        if dest is None:
            print("no window under the drop point", file=sys.stderr)
            finish(False)
            return False

        def move(step=[0]):
            step[0] += 1
            Gdk.drag_motion(context, dest, protocol, x, y, Gdk.DragAction.COPY, Gdk.DragAction.COPY, time)
            if step[0] < 5:
                return True
            Gdk.drag_drop(context, time)
            return False

        GLib.timeout_add(100, move)
        return False

    window.show_all()
    GLib.timeout_add(300, start)
    GLib.timeout_add(TIMEOUT_MS, lambda: finish(False))
    Gtk.main()
    return 0 if outcome["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
