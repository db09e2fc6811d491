"""Typing reaches the editor's text fields, in real hosts on a desktop, and leaves the host's keys alone.

Every text field the editor's five pages show (found in the editor's own layout) is typed
into as a user does: a click at its painted centre (XTEST), then with the pointer left over
the editor or moved off it, Ctrl+A, a new value, Return. What is judged is what the plug-in
did with it: the value the plug-in keeps in its state (read back from the state the host
saves) must be the one typed, and the field must be closed again.

Around that, the host keeps its keys:
  - opening the editor takes no focus from the host: the X input focus is never the
    plug-in's own window (nor one inside it) as the editor opens, and the host's window
    keeps being the active one;
  - the host's own shortcut works while no field is open: right after the editor opened,
    after a click on the editor away from any field, and after a field was typed into and
    closed with Return. In the Qt double that is its transport key (Space, which it tells on
    its standard error); in Ardour, Ctrl+S in the plug-in's window (its session saved).

Each host runs under openbox (which focuses a window by grabbing the click that focuses it,
and moves the focus to the host's top-level) and without a window manager; one world serves
all the fields and checks of one host and window manager.

Run one host with: test_typing.py QtHostTyping (ArdourTyping).
"""

import qvsandbox

qvsandbox.enter(world_per_class=True)

import os
import re
import struct
import time
import unittest
import xml.etree.ElementTree as ET

import deskworld
import qvdesk
import qvhosts
from qvdesk import wait_until

PAGES = ["Connect", "Takes", "Live Mic", "Settings", "Remote Session"]
DEADLINE = 60  # a hang catcher: every outcome is waited on, never slept for

# What each field holds in the plug-in's state, and the values typed into it in turn (each
# differs from the one before, and from the field's start).
FIELD_STATE = {
    "Live Mic/slider/value": {"attribute": "liveMicGainDb", "values": ["-20", "-7.5", "-33.3", "2.5", "-41", "-15.5"]},
}


STATE_MAGIC = struct.pack("<I", 0x21324356)


def state_attributes(chunk):
    """The attributes of the plug-in's state: the framework's binary form of its XML (a magic
    number, the text's length, the text), as the host keeps it (Ardour wraps the component's
    and the controller's state in a chunk of its own)."""
    if chunk is None or len(chunk) < 9:
        raise AssertionError("the host saved no plug-in state")
    at = chunk.find(STATE_MAGIC)
    if at < 0:
        raise AssertionError("the saved state holds none of the plug-in's: %r" % chunk[:64])
    size = struct.unpack("<I", chunk[at + 4:at + 8])[0]
    text = chunk[at + 8:at + 8 + size].rstrip(b"\0").decode("utf-8")
    return ET.fromstring(text).attrib


def window_under_pointer(desk):
    """The deepest window under the pointer, asked on a connection of our own."""
    import ctypes

    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    ulong, cint, cuint = ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
    x.XQueryPointer.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong), ctypes.POINTER(cint),
                                ctypes.POINTER(cint), ctypes.POINTER(cint), ctypes.POINTER(cint), ctypes.POINTER(cuint)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(desk.display.encode())
    if not d:
        raise AssertionError("cannot open display %s" % desk.display)
    try:
        at = x.XDefaultRootWindow(d)
        while True:
            root, child = ulong(), ulong()
            a, b, c, e, mask = cint(), cint(), cint(), cint(), cuint()
            if not x.XQueryPointer(d, at, ctypes.byref(root), ctypes.byref(child), ctypes.byref(a), ctypes.byref(b),
                                   ctypes.byref(c), ctypes.byref(e), ctypes.byref(mask)) or child.value == 0:
                return at
            at = child.value
    finally:
        x.XCloseDisplay(d)


def page_of(control_id):
    return control_id.split("/", 1)[0]


def is_open(layout, control):
    """Whether a field is open for typing: a label's editor showing, a text editor focused."""
    if "editing" in control.item:
        return bool(control["editing"])
    return layout["focused"] == control.id


class TypingInHost:
    """The checks in one host and window manager, in one world."""

    def open_host(self, world):
        raise NotImplementedError

    def saved_state(self, host):
        """The plug-in's state as the host saved it (bytes)."""
        raise NotImplementedError

    def host_windows(self, host):
        """The host's own top-level windows."""
        raise NotImplementedError

    def shortcut_count(self, host):
        """How often the host has acted on its shortcut so far."""
        raise NotImplementedError

    def press_shortcut(self, host):
        raise NotImplementedError

    def away_point(self, host):
        """A point on the host's main window, off the editor's window, where the pointer goes
        after the click that opened a field."""
        main = host.main.info()
        editor = self.host_windows(host)[1].info()
        width, height = self.desk.screen
        left, top = max(main["x"], 0), max(main["y"], 0)
        right, bottom = min(main["x"] + main["w"], width), min(main["y"] + main["h"], height)
        for fx, fy in ((0.5, 0.5), (0.1, 0.9), (0.9, 0.9), (0.1, 0.1), (0.9, 0.1)):
            point = (left + int((right - left) * fx), top + int((bottom - top) * fy))
            if not (editor["x"] <= point[0] < editor["x"] + editor["w"] and editor["y"] <= point[1] < editor["y"] + editor["h"]):
                return point
        raise AssertionError("the editor's window covers the host's main window")

    # -- the world ------------------------------------------------------------------------

    def run_host(self, wm):
        self.world = deskworld.World(wm=wm)
        self.desk = self.world.desk
        self.hand = self.world.hand
        try:
            self.host = self.open_host(self.world)
            try:
                self.layout = self.desk.wait_layout(lambda l: l.get("tab/Live Mic") is not None, DEADLINE,
                                                    "the editor's layout")
                self.check_open_focus()
                self.pointer_away()
                self.check_shortcut("as the editor opened, with the pointer on the host's main window")
                self.pointer_over_editor()
                self.check_shortcut("as the editor opened, with the pointer over it")
                fields = self.find_fields()
                for field_id in fields:
                    for away in (False, True):
                        self.type_into(field_id, away)
                self.show_page("Takes")
                self.pointer_over_editor()
                self.check_shortcut("after a click on a tab, with the pointer over the editor")
                self.click_free_spot()
                self.check_shortcut("after a click on the editor off every control")
                self.assertTrue(self.host_alive(), "the host died")
            finally:
                self.host.close()
        finally:
            self.world.close()

    def host_alive(self):
        return self.host.alive()

    # -- helpers --------------------------------------------------------------------------

    def focus(self):
        """The X input focus window now (0 for none, 1 for the pointer's)."""
        out = self.desk.run(["xdotool", "getwindowfocus", "-f"], check=False).strip()
        return int(out) if out.isdigit() else 0

    def active_window(self):
        out = self.desk.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def inside_plugin(self, window):
        """Whether window is the plug-in's own X window or one inside it."""
        plugin = self.desk.layout().window
        at = window
        for _ in range(64):
            if at in (0, 1):
                return False
            if at == plugin:
                return True
            out = self.desk.run(["xwininfo", "-children", "-id", str(at)], check=False)
            m = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
            if m is None:
                return False
            at = int(m.group(1), 16)
        return False

    def diagnosis(self, what):
        layout = self.desk.layout()
        log = self.host.log() if hasattr(self.host, "log") else self.desk.log_of(self.host.proc)
        return ("%s (focus window 0x%x, active window %s, the plug-in's window 0x%x, focused control %r, under the"
                " pointer %r; picture %s)\nthe host's output ends:\n%s"
                % (what, self.focus(), hex(self.active_window() or 0), layout.window, layout["focused"],
                   layout["underMouse"], self.world.picture("typing"), log[-4000:]))

    def show_page(self, page):
        layout = self.desk.layout()
        if any(page_of(c.id) == page and c["showing"] for c in layout.controls):
            return layout
        self.click(layout.find("tab/" + page).centre)
        return wait_until(lambda: (lambda l: l if any(page_of(c.id) == page and c["showing"] for c in l.controls) else None)(
            self.desk.layout()), DEADLINE, "the %s page to show" % page)

    def click(self, point):
        """A click the editor saw (its count of presses grew)."""
        count = (self.desk.layout()["lastPress"] or {}).get("count", 0)
        self.hand.click(point)
        wait_until(lambda: (self.desk.layout()["lastPress"] or {}).get("count", 0) > count, DEADLINE,
                   "the editor to take the click at %s" % (point,))

    def free_spot(self, layout):
        """A point on the editor that is on no control."""
        x, y, w, h = layout.editor_rect
        for px, py in ((x + 6, y + h - 6), (x + w // 2, y + h - 6), (x + 6, y + h // 2), (x + w - 8, y + h - 6)):
            if not any(c["showing"] and c.contains((px, py)) for c in layout.controls):
                return (px, py)
        raise AssertionError("no free spot on the editor")

    def pointer_over_editor(self):
        """Moves the pointer onto the editor, off every control, and makes sure it is over
        the plug-in's own window (no window of the host's covers it there)."""
        self.hand.move(self.free_spot(self.desk.layout()))
        self.assertTrue(self.inside_plugin(window_under_pointer(self.desk)),
                        self.diagnosis("the pointer is not over the plug-in's window"))

    def pointer_away(self):
        """Moves the pointer onto the host's main window, off the plug-in's."""
        self.hand.move(self.away_point(self.host))
        self.assertFalse(self.inside_plugin(window_under_pointer(self.desk)),
                         self.diagnosis("the pointer is still over the plug-in's window"))

    def click_host(self):
        """A click in the host's main window, off the editor."""
        self.hand.click(self.away_point(self.host))

    def click_free_spot(self):
        self.click(self.free_spot(self.desk.layout()))

    def find_fields(self):
        """Every text field of the five pages, as the editor lays them out."""
        fields = []
        for page in PAGES:
            layout = self.show_page(page)
            for c in layout.showing(("field",)):
                if page_of(c.id) == page and c.id not in fields:
                    fields.append(c.id)
        self.assertIn("Live Mic/slider/value", fields, "the Live Mic gain's field is not among the fields shown")
        unknown = [f for f in fields if f not in FIELD_STATE]
        self.assertEqual([], unknown, "fields this test does not know the plug-in's state of")
        return fields

    # -- the checks -----------------------------------------------------------------------

    def check_open_focus(self):
        """As the editor opened, the X focus stayed with the host's windows."""
        windows = self.host_windows(self.host)
        active = self.active_window()
        focus = self.focus()
        self.assertFalse(self.inside_plugin(focus), self.diagnosis("the editor took the X focus as it opened"))
        if self.desk.wm is not None:
            self.assertIn(active, [w.id for w in windows],
                          self.diagnosis("the active window is not the host's as the editor opened"))

    def check_shortcut(self, when):
        """The host's shortcut, with no field open, reaches the host."""
        layout = self.desk.layout()
        self.assertFalse(any(is_open(layout, c) for c in layout.showing(("field",))), "%s: a field is still open" % when)
        before = self.shortcut_count(self.host)
        self.press_shortcut(self.host)
        try:
            wait_until(lambda: self.shortcut_count(self.host) > before, DEADLINE, "the host's shortcut")
        except qvdesk.Timeout:
            self.fail(self.diagnosis("%s: the host's shortcut did not reach the host" % when))
        self.assertFalse(self.inside_plugin(self.focus()),
                         self.diagnosis("%s: the plug-in holds the X focus with no field open" % when))

    def type_into(self, field_id, away):
        """Click, (pointer away,) Ctrl+A, a value, Return: the plug-in keeps the value typed."""
        kept = FIELD_STATE[field_id]
        layout = self.show_page(page_of(field_id))
        field = layout.find(field_id)
        shown = field["text"]
        value = next(v for v in kept["values"] if not shown.startswith("%.1f" % float(v))
                     and v not in getattr(self, "typed", ()))
        self.typed = getattr(self, "typed", []) + [value]
        label = "%s, typing %s with the pointer %s" % (field_id, value, "moved off the editor" if away else "over the editor")
        self.click(field.centre)
        try:
            wait_until(lambda: (lambda l: l.get(field_id) is not None and is_open(l, l.get(field_id)))(self.desk.layout()),
                       DEADLINE, "the field to open")
        except qvdesk.Timeout:
            self.fail(self.diagnosis("%s: the click did not open the field" % label))
        if away:
            self.pointer_away()
        self.hand.key("ctrl+a")
        self.hand.type(value)
        self.hand.key("Return")
        expected = "%.1f" % float(value)

        def closed():
            layout = self.desk.layout()
            c = layout.get(field_id)
            return c is not None and not is_open(layout, c) and c["text"].startswith(expected)
        try:
            wait_until(closed, DEADLINE, "the field to close showing %s" % expected)
        except qvdesk.Timeout:
            layout = self.desk.layout()
            c = layout.get(field_id)
            self.fail(self.diagnosis("%s: the field shows %r (open: %s)" % (label, c["text"], is_open(layout, c))))
        # The editor keeps the keys after its field closed (they move between its controls)
        # until a click in the host's own area: then they are the host's, wherever the
        # pointer is.
        self.click_host()
        self.check_shortcut("after %s, and a click in the host's own area" % label)
        saved = state_attributes(self.saved_state(self.host)).get(kept["attribute"])
        self.assertIsNotNone(saved, "%s: the plug-in's state has no %s" % (label, kept["attribute"]))
        self.assertAlmostEqual(float(value), float(saved), places=3,
                               msg="%s: the plug-in's state holds %s" % (label, saved))
        self.pointer_over_editor()
        self.check_shortcut("after %s, a click in the host's own area and the pointer back over the editor" % label)

    def test_framed_by_openbox(self):
        self.run_host("openbox")

    def test_without_window_manager(self):
        self.run_host(None)


class QtHostTyping(TypingInHost, unittest.TestCase):
    def open_host(self, world):
        host = qvhosts.QtHost(world.desk, world.bundle, editor=False)
        # A click on the main window makes it the active one, as a user's does (Qt takes
        # the X focus for its window on a click, with or without a window manager).
        info = host.main.info()
        self.hand.click((info["x"] + info["w"] // 2, info["y"] + info["h"] // 2))
        wait_until(lambda: self.focus() == host.main.id, DEADLINE, "the Qt double's main window to take the focus")
        self.focus_before = self.focus()
        host.open_editor()
        if world.desk.wm is not None:
            # The editor's window where the main window does not cover it (a window manager
            # may open it under the window the user last clicked).
            editor = host.editor.info()
            host.main.move(0, editor["y"] + editor["h"] + 40)
        return host

    def saved_state(self, host):
        return host.save()["plugin"]["component"]

    def host_windows(self, host):
        return [host.main, host.editor]

    def shortcut_count(self, host):
        found = re.findall(r"shortcut: transport (\d+)", host.log())
        return int(found[-1]) if found else 0

    def press_shortcut(self, host):
        self.hand.key("space")

    def check_open_focus(self):
        super().check_open_focus()
        if self.desk.wm is None:
            # Nothing else moves the focus without a window manager: it is where it was.
            self.assertEqual(self.focus_before, self.focus(), self.diagnosis("the X focus moved as the editor opened"))


class ArdourTyping(TypingInHost, unittest.TestCase):
    def open_host(self, world):
        return qvhosts.ArdourHost(world.desk, world.bundle)

    def saved_state(self, host):
        # The shortcut saved the session just now (check_shortcut): it is read as written.
        def written():
            try:
                return qvhosts.ArdourSession(host.session_file).plugin_state()
            except (OSError, ET.ParseError, AttributeError):
                return None
        return wait_until(written, DEADLINE, "Ardour's saved session")

    def host_windows(self, host):
        return [host.main, host.plugin_window]

    def shortcut_count(self, host):
        try:
            return os.path.getmtime(host.session_file)
        except OSError:
            return 0

    def press_shortcut(self, host):
        # Ctrl+S in the plug-in's window: Ardour's windows share its global key bindings.
        self.hand.key("ctrl+s")


if __name__ == "__main__":
    unittest.main()
