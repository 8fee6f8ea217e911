#!/usr/bin/python3
"""A GTK 3 text field, native on Wayland (GDK_BACKEND=wayland), reporting on standard output:
`ready` once it has the keyboard focus, `text: …` after every change, `return: …` on Return."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


win = Gtk.Window(title="talvona-field")
entry = Gtk.Entry()
win.add(entry)
entry.connect("changed", lambda e: out("text: " + e.get_text()))
entry.connect("activate", lambda e: out("return: " + e.get_text()))
ready = []


def focused(*_):
    if not ready:
        ready.append(True)
        out("ready")
    return False


entry.connect("focus-in-event", focused)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entry.grab_focus()
GLib.timeout_add(200, lambda: focused() if win.is_active() else True)
Gtk.main()
