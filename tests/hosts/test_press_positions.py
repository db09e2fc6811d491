"""Presses land where the editor draws its controls, in real hosts on a desktop.

For every page of the editor, every button, tab, toggle, field, slider and list the page
shows is pressed with the pointer (XTEST) at its painted centre and 3 px inside each of its
edges: the press must reach that control, and the control must take the pointer to be over
it as it handles the press (a button goes down). The painted place comes from the editor's
own layout (where the component tree puts each control in its X window) and the server's
idea of where that window is; the editor's idea of its own screen position plays no part
in where the presses go.

Each host runs under openbox (which frames its windows: the host's top-level sits below a
title bar inside the frame) and without a window manager, at a desktop scale of 1 and 2
(Xft.dpi 192), and every press is made twice: as the window opened, and again after the
host's window was moved under the pointer resting inside the editor (so that no crossing
event comes before the next press). Before each round the editor's own idea of where its
window is (what it places popups by and measures the live pointer against) must come to be
the server's, with no pointer event to tell it.

Run one host with: test_press_positions.py RawHostPresses (QtHostPresses, ArdourPresses).
"""

import qvsandbox

qvsandbox.enter(world_per_class=True)

import os
import time
import unittest

import deskworld
import qvdesk
import qvhosts
from qvdesk import wait_until

PAGES = ["Connect", "Takes", "Live Mic", "Settings", "Remote Session"]
PRESSED_KINDS = ("button", "toggle", "tab", "field", "slider", "list", "combo")
INSET = 3


def page_of(control):
    return control.id.split("/", 1)[0]


def expected_at(layout, point):
    """The control a press at point must reach: the last (innermost, frontmost) showing one
    there, as the editor's tree stacks them."""
    found = None
    for c in layout.controls:
        if c["showing"] and c.contains(point):
            found = c
    return found


class PressSweep:
    """Presses every control of every page, and says which presses went astray."""

    def __init__(self, world, window):
        self.world = world
        self.desk = world.desk
        self.hand = world.hand
        self.window = window
        self.misses = []
        self.presses = 0
        self.seen_press = False

    def layout(self, after=None):
        return self.desk.wait_layout(after=after, what="the editor's layout")

    def on_screen(self, point):
        w, h = self.desk.screen
        return 0 <= point[0] < w and 0 <= point[1] < h

    def rest_point(self, layout):
        """A point on the editor that is on no control (where a held press is let go)."""
        x, y, w, h = layout.editor_rect
        for px, py in ((x + 6, y + h - 6), (x + w // 2, y + h - 6), (x + 6, y + h // 2), (x + w - 8, y + h - 6)):
            if self.on_screen((px, py)) and not any(c["showing"] and c.contains((px, py)) for c in layout.controls):
                return (px, py)
        raise AssertionError("no free spot on the editor to let a press go")

    def inner_rest_point(self, layout, shift):
        """A point well inside the editor on no control, that stays inside it and off every
        control when the window moves by shift under a pointer resting there: a move then
        gives the editor's window no crossing event (the framework's own cue to measure
        its place again)."""
        x, y, w, h = layout.editor_rect
        margin = 40 + max(abs(shift[0]), abs(shift[1]))

        def free(point):
            return self.on_screen(point) and not any(c["showing"] and c.contains(point) for c in layout.controls)
        for py in range(y + h - margin, y + margin, -10):
            for px in range(x + margin, x + w - margin, 10):
                if free((px, py)) and free((px - shift[0], py - shift[1])):
                    return (px, py)
        raise AssertionError("no free spot well inside the editor to rest the pointer on")

    def show_page(self, page):
        layout = self.layout()
        tab = layout.find("tab/" + page)
        self.press(tab, tab.centre, "opening the page")
        self.hand.up()
        try:
            wait_until(lambda: any(page_of(c) == page and c["showing"] for c in self.desk.layout().controls),
                       60, "the %s page to show" % page, interval=0.005)
        except qvdesk.Timeout:
            layout = self.desk.layout()
            shot = self.world.picture("page-%s" % page)
            raise AssertionError("a click on the %s tab at %s did not show its page (last press %s, editor window at %s,"
                                 " the editor believes %s; picture %s)\nmisses so far:\n  %s"
                                 % (page, tab.centre, layout["lastPress"], layout.origin, layout["believedScreen"], shot,
                                    "\n  ".join(self.misses[:20])))
        # The page's fade-in ends (its controls stay where they are). An editor that does not
        # say whether it is fading is given the fade's time.
        if self.layout()["animating"] is None:
            time.sleep(0.3)
        else:
            wait_until(lambda: (self.desk.layout() or {"animating": True})["animating"] is False, 60,
                       "the %s page's fade-in to end" % page, interval=0.005)

    def press(self, control, point, what):
        """Holds the button down at point and checks what the editor made of it; the button
        stays down (the caller lets it go)."""
        before = self.desk.layout()
        count = (before["lastPress"] or {}).get("count", 0)
        self.seen_press = False
        self.hand.move(point)
        self.hand.down()
        self.presses += 1

        def pressed():
            layout = self.desk.layout()
            press = layout["lastPress"] if layout is not None else None
            return layout if press is not None and press["count"] > count else None
        try:
            layout = wait_until(pressed, 30, "the editor to take the press at %s" % (point,), interval=0.002)
        except qvdesk.Timeout:
            self.misses.append("%s %s at %s: the editor never saw the press" % (control.id, what, point))
            return
        self.seen_press = True
        press = layout["lastPress"]
        expected = expected_at(layout, point) or control
        wrong = []
        if press["control"] != expected.id:
            wrong.append("reached %r" % press["control"])
        elif not press["over"]:
            wrong.append("the control did not take the pointer to be over it")
        elif expected.kind in ("button", "toggle", "tab") and not press["buttonDown"]:
            wrong.append("the button did not go down")
        if wrong:
            now = layout.get(expected.id)
            state = {k: now[k] for k in ("enabled", "showing", "down", "mouseDown")} if now is not None else None
            self.misses.append("%s %s at %s (editor window at %s, the editor believes %s; the control then %s): %s"
                               % (expected.id, what, point, layout.origin, layout["believedScreen"], state, ", ".join(wrong)))

    def let_go(self, control, layout):
        """Lets the press go without clicking: away from the control first (but a drag
        source is let go where it was pressed, so that no drag starts). The pointer then
        rests off every control, where no tooltip comes up to cover the next press.

        The pointer moves on only once the editor has handled the release: a control that
        handles the move away and the release late asks the server where the pointer is
        then, and would take the next press's place on it for the release's, and click."""
        rest = self.rest_point(layout)
        now = self.desk.layout()
        released = now["releases"] if now is not None else None
        if control.kind not in ("waveform",) and control.id != "Takes/Drag to DAW":
            self.hand.move(rest)
        self.hand.up()
        if self.seen_press:
            def handled():
                layout = self.desk.layout()
                if layout is None:
                    return False
                if released is None:  # an editor that does not count releases
                    return layout["buttonHeld"] is False
                return layout["releases"] > released
            try:
                wait_until(handled, 30, "the editor to take the release", interval=0.002)
            except qvdesk.Timeout:
                self.misses.append("%s: the editor never saw the release of its press" % control.id)
        self.hand.move(rest)

    def sweep(self, label):
        for page in PAGES:
            self.show_page(page)
            layout = self.layout()
            controls = [c for c in layout.controls
                        if c["showing"] and c["enabled"] and c.kind in PRESSED_KINDS and (page_of(c) == page or c.kind == "tab")
                        and c.w > 2 * INSET + 1 and c.h > 2 * INSET + 1]
            for control in controls:
                for what, point in [("centre", control.centre)] + control.inside_edges(INSET):
                    if not self.on_screen(point):
                        continue
                    self.press(control, point, "%s (%s)" % (what, label))
                    self.let_go(control, layout)
                    # A press on a tab or a slider changes nothing of where things are drawn,
                    # but a tab's release elsewhere must leave this page showing.
            # A field a press opened, or a list row it chose, changes nothing of the layout.

    def assert_clean(self, test):
        test.assertGreater(self.presses, 100, "too few presses: the pages showed no controls")
        test.assertEqual([], self.misses, "%d of %d presses went astray:\n  %s"
                         % (len(self.misses), self.presses, "\n  ".join(self.misses[:40])))


class PressesInHost:
    """The sweep in one host: as opened, then after the host's window moved."""

    HOST = None

    def open_host(self, world):
        raise NotImplementedError

    def run_host(self, wm, dpi):
        screen = (1920, 1200) if dpi == 96 else (3840, 2400)
        world = deskworld.World(wm=wm, dpi=dpi, screen=screen)
        try:
            host = self.open_host(world)
            try:
                window = host.editor_window()
                world.desk.wait_layout(lambda l: l.get("Takes/Drag to DAW") is not None, what="the editor's layout")
                sweep = PressSweep(world, window)
                self.assert_place_known(world, "as the editor opened")
                sweep.sweep("as opened")
                # The host's window moved under the pointer resting on the editor all the
                # while: the next press (the first page's tab) comes with no crossing event
                # before it.
                layout = world.desk.layout()
                shift = (37, 23)
                world.hand.move(sweep.inner_rest_point(layout, shift))
                origin = window.origin()

                def editor_took_the_move_in():
                    # The editor's idea of its place changed (to the right place or not: the
                    # sweep judges where presses land).
                    now = world.desk.layout()
                    return now is not None and now["believedScreen"] != layout["believedScreen"]
                window.move(origin[0] + shift[0] if wm is None else max(origin[0] - 1 + shift[0], 0), origin[1] + shift[1],
                            settled=editor_took_the_move_in)
                self.assertNotEqual(origin, window.origin(), "the host's window did not move")
                self.assert_place_known(world, "after the host's window moved")
                sweep.sweep("after the window moved")
                sweep.assert_clean(self)
                self.assertTrue(host.alive(), "the host died")
            finally:
                host.close()
        finally:
            world.close()

    def assert_place_known(self, world, when):
        """The editor's own idea of where its window is on the screen (what it places
        popups by and measures the pointer against) comes to be the server's, with no
        pointer event to tell it."""
        def known():
            layout = world.desk.layout()
            believed = layout["believedScreen"]
            return abs(believed["x"] - layout.origin[0]) <= 1 and abs(believed["y"] - layout.origin[1]) <= 1
        try:
            wait_until(known, 30, "the editor to know where its window is")
        except qvdesk.Timeout:
            layout = world.desk.layout()
            self.fail("%s the editor takes its window to be at %s; the server has it at %s"
                      % (when, layout["believedScreen"], layout.origin))

    def test_framed_by_openbox(self):
        self.run_host("openbox", 96)

    def test_without_window_manager(self):
        self.run_host(None, 96)

    def test_framed_at_scale_2(self):
        self.run_host("openbox", 192)


class RawHostPresses(PressesInHost, unittest.TestCase):
    def open_host(self, world):
        return qvhosts.RawHost(world.desk, world.bundle)

    def test_without_window_manager_at_scale_2(self):
        self.run_host(None, 192)


class QtHostPresses(PressesInHost, unittest.TestCase):
    def open_host(self, world):
        return qvhosts.QtHost(world.desk, world.bundle)

    def test_without_window_manager_at_scale_2(self):
        self.run_host(None, 192)


class ArdourPresses(PressesInHost, unittest.TestCase):
    def open_host(self, world):
        return qvhosts.ArdourHost(world.desk, world.bundle)

    def test_without_window_manager_at_scale_2(self):
        self.run_host(None, 192)


if __name__ == "__main__":
    unittest.main()
