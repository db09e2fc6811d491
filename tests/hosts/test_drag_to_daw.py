"""The take dragged from the editor lands on the host's tracks, in real hosts on a desktop.

The phone uploaded a 48 kHz take; the editor's Takes page shows it. With the pointer (XTEST)
the take is dragged from the "Drag to DAW" button and from its waveform: pressed at the
painted centre, moved in steps and let go over a track's lane, below every track, and over
the editor itself. What is judged is what the host did, from the session it saved:

  - a release over a lane imports the take on that track, where the release was on the
    host's timeline, and the imported audio equals the take sample for sample;
  - a release below the tracks makes a new track with the take on it;
  - a release over the editor imports nothing (the plug-in does not take its own drag);
  - after every drag nobody owns the drag's selection (XdndSelection), the plug-in answers
    a press (a tab shows its page) and the host answers (it saves; the Qt double answers
    its commands), and the saved session holds the plug-in's state.

Qt hosts ask for the drag's data as it enters their window and wait for it on their own
thread (the thread that runs the plug-in's editor): the Qt double does that with Qt's own
drop handling, and Ardour's GTK does it its own way.

Run one host with: test_drag_to_daw.py QtHostDrags (ArdourDrags).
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

RATE = deskworld.RATE


class DragTest:
    """What the drags in every host share: the Takes page, the drags, the checks."""

    def start_world(self, wm="openbox", dpi=96):
        self.world = deskworld.World(wm=wm, dpi=dpi)
        self.desk = self.world.desk
        self.hand = self.world.hand

    def show_takes(self):
        layout = self.desk.wait_layout(lambda l: l.get("tab/Takes") is not None, what="the editor's layout")
        self.click_tab(layout, "Takes")
        return self.desk.wait_layout(lambda l: (l.get("Takes/Drag to DAW") or {"showing": False})["showing"]
                                     and (l.get("Takes/waveform") or {"showing": False})["showing"],
                                     what="the Takes page with the take's waveform and its Drag to DAW button")

    def click_tab(self, layout, page):
        tab = layout.find("tab/" + page)
        count = (layout["lastPress"] or {}).get("count", 0)
        self.hand.click(tab.centre)
        wait_until(lambda: ((self.desk.layout() or {"lastPress": None})["lastPress"] or {}).get("count", 0) > count,
                   60, "the editor to take the click on the %s tab" % page)

    def drag_take(self, source, end, label):
        """Drags the take from a control of the Takes page (its id) to a point on the screen
        and waits until the drag is over: the selection is given up, the editor sees no
        button held."""
        layout = self.show_takes()
        start = layout.find(source).centre
        self.hand.drag(start, end, steps=30, pause=0.04, hold=0.4)
        try:
            wait_until(lambda: not (self.desk.layout() or {"buttonHeld": True})["buttonHeld"], 60,
                       "the editor to see the button let go")
        except qvdesk.Timeout as e:
            raise AssertionError("%s: %s (picture %s)" % (label, e, self.world.picture("drag")))
        try:
            # (Whether it was given up is judged with what the host did: check().)
            wait_until(lambda: qvdesk.selection_owner(self.desk) == 0, 30, "the drag's selection to be given up")
        except qvdesk.Timeout:
            pass
        self.hand.move(self.rest_point())

    def rest_point(self):
        """A point on the host's window off the editor and off the tracks: nothing there."""
        return self.host_rest_point()

    def assert_plugin_answers(self, label):
        """A press on a tab shows its page, and the Takes page shows again."""
        layout = self.desk.layout()
        self.click_tab(layout, "Settings")
        try:
            wait_until(lambda: any(c.id.startswith("Settings/") and c["showing"] for c in self.desk.layout().controls),
                       60, "the Settings page to show")
        except qvdesk.Timeout:
            raise AssertionError("after %s the editor did not answer a click on a tab (picture %s)"
                                 % (label, self.world.picture("after-drag")))
        self.show_takes()

    def assert_take_at(self, path, label, offset=0):
        """The file's audio (from offset) equals the take sample for sample."""
        self.assertTrue(path and os.path.exists(path), "%s: the imported file %r is not there" % (label, path))
        rate, channels, frames = deskworld.read_wav(path)
        self.assertEqual(RATE, rate, "%s: the imported file is at %d Hz" % (label, rate))
        for c in range(channels):
            same, where = deskworld.samples_equal(self.world.take, frames[c], offset)
            self.assertTrue(same, "%s: channel %d of %s differs from the take at sample %s" % (label, c, path, where))


class QtHostDrags(DragTest, unittest.TestCase):
    """The Qt double: a track view taking drops with Qt's own handling (2 tracks)."""

    def run_drags(self, wm):
        self.start_world(wm=wm)
        try:
            self.host = qvhosts.QtHost(self.desk, self.world.bundle)
            try:
                self.drags()
            finally:
                self.host.close()
        finally:
            self.world.close()

    def host_rest_point(self):
        """On the first track's header."""
        x, y, w, h = self.host.lane_rect(0)
        return (self.host.main.origin()[0] + 20, y + h // 2)

    def arrange(self):
        """The track view at the screen's left, the editor over its right part: the lanes'
        left parts and the space below them stay in sight."""
        self.host.main.move(0, 0)
        self.host.editor.move(780, 0)
        self.host.editor.activate()

    def lane_point(self, index, fraction):
        """A point in a lane's middle, a fraction along its part left of the editor."""
        x, y, w, h = self.host.lane_rect(index)
        right = min(x + w, self.host.editor.info()["x"] - 20)
        return (int(x + 30 + (right - x - 60) * fraction), y + h // 2)

    def drags(self):
        host = self.host
        self.arrange()
        self.show_takes()
        expected = []  # (track index, frame)

        end = self.lane_point(0, 0.3)
        self.drag_take("Takes/Drag to DAW", end, "the button's drag onto track 1")
        expected.append((0, host.timeline_frame_at(end[0])))
        self.check(expected, "the button's drag onto track 1")

        end = self.lane_point(1, 0.6)
        self.drag_take("Takes/waveform", end, "the waveform's drag onto track 2")
        expected.append((1, host.timeline_frame_at(end[0])))
        self.check(expected, "the waveform's drag onto track 2")

        end = self.lane_point(0, 0.75)
        self.drag_take("Takes/waveform", end, "the waveform's drag onto track 1, later")
        expected.append((0, host.timeline_frame_at(end[0])))
        self.check(expected, "the waveform's drag onto track 1, later")

        x, y, w, h = host.below_rect()
        end = (int(x + 360), y + h // 3)
        self.drag_take("Takes/Drag to DAW", end, "the button's drag below the tracks")
        expected.append((2, host.timeline_frame_at(end[0])))
        self.check(expected, "the button's drag below the tracks", tracks=3)

        # Over the editor itself: nothing is imported anywhere.
        layout = self.desk.layout()
        ex, ey, ew, eh = layout.editor_rect
        self.drag_take("Takes/Drag to DAW", (ex + ew // 2, ey + eh - 40), "the button's drag onto the editor")
        time.sleep(1.0)
        self.check(expected, "the button's drag onto the editor", tracks=3)

        self.assertTrue(host.alive(), "the Qt double died")
        self.assertTrue(host.command("layout").startswith("layout "), "the Qt double does not answer")

    def check(self, expected, label, tracks=2):
        self.assert_plugin_answers(label)
        session = self.host.save()
        self.assertEqual(tracks, len(session["tracks"]),
                         "%s: the session has %d tracks: %s\n%s" % (label, len(session["tracks"]),
                                                                    [t["name"] for t in session["tracks"]], self.host.log()[-3000:]))
        got = sorted((i, r["start"]) for i, t in enumerate(session["tracks"]) for r in t["regions"])
        self.assertEqual(sorted(expected), got, "%s: the regions (track, frame) are not where the take was let go\n%s"
                         % (label, self.host.log()[-3000:]))
        for t in session["tracks"]:
            for r in t["regions"]:
                self.assertEqual(os.path.realpath(self.world.take_path), os.path.realpath(r["source"]),
                                 "%s: the file dropped is not the take" % label)
                self.assert_take_at(r["file"], label)
        self.assertGreater(len(session["plugin"]["component"]), 0, "%s: the session holds no plug-in state" % label)
        self.assertEqual(0, qvdesk.selection_owner(self.desk), "%s: somebody still owns XdndSelection" % label)

    def test_framed_by_openbox(self):
        self.run_drags("openbox")

    def test_without_window_manager(self):
        self.run_drags(None)


class ArdourDrags(DragTest, unittest.TestCase):
    """Ardour 7's GUI: a track "Vocal" with the plug-in on it; the drop goes to its lane."""

    def host_rest_point(self):
        info = self.host.main.info()
        return (info["x"] + 60, info["y"] + self.host.VOCAL_TOP + 40)

    def run_drags(self, wm):
        self.start_world(wm)
        try:
            self.host = qvhosts.ArdourHost(self.desk, self.world.bundle)
            try:
                self.drags()
            finally:
                self.host.close()
        finally:
            self.world.close()

    def test_framed_by_openbox(self):
        self.run_drags("openbox")

    def test_without_window_manager(self):
        self.run_drags(None)

    def drags(self):
        host = self.host
        self.show_takes()
        drops = []  # (track name, screen x)

        end = host.lane_point(0.25)
        self.drag_take("Takes/Drag to DAW", end, "the button's drag onto the track")
        drops.append(("Vocal", end[0]))
        self.check(drops, "the button's drag onto the track")

        end = host.lane_point(0.8)
        self.drag_take("Takes/waveform", end, "the waveform's drag onto the track, later")
        drops.append(("Vocal", end[0]))
        self.check(drops, "the waveform's drag onto the track, later")

        end = host.lane_point(0.5, below=True)
        self.drag_take("Takes/Drag to DAW", end, "the button's drag below the tracks")
        drops.append((None, end[0]))
        self.check(drops, "the button's drag below the tracks")

        layout = self.desk.layout()
        ex, ey, ew, eh = layout.editor_rect
        self.drag_take("Takes/waveform", (ex + ew // 2, ey + eh - 40), "the waveform's drag onto the editor")
        time.sleep(1.0)
        self.check(drops, "the waveform's drag onto the editor")
        self.assertTrue(host.alive(), "Ardour died")

    def check(self, drops, label):
        self.assert_plugin_answers(label)
        session = self.host.save()
        names = session.track_names()
        new_tracks = [n for n in names if n not in ("Master", "Vocal")]
        self.assertEqual(sum(1 for t, _ in drops if t is None), len(new_tracks),
                         "%s: the session's tracks are %s (picture %s)" % (label, names, self.world.picture("ardour")))
        placed = []
        for name, x in drops:
            placed.append((name if name is not None else new_tracks[0], x))
        # Every release made one region, where it was let go on Ardour's timeline: the
        # timeline's origin is one screen x for them all, and each region is ZOOM samples a
        # pixel from it.
        regions = {n: session.track_regions(n) for n in set(n for n, _ in placed)}
        self.assertEqual(len(placed), sum(len(r) for r in regions.values()),
                         "%s: the regions are %s (picture %s)" % (label, regions, self.world.picture("ardour")))
        origins = []
        for name in regions:
            xs = sorted(x for n, x in placed if n == name)
            positions = sorted(r["position"] for r in regions[name])
            for x, position in zip(xs, positions):
                self.assertEqual(0, position % self.host.ZOOM, "%s: a region at %d is off the pixels" % (label, position))
                origins.append(x - position // self.host.ZOOM)
        self.assertEqual(1, len(set(origins)), "%s: the regions are not where the take was let go: %s (origins %s)"
                         % (label, regions, origins))
        main_x = self.host.main.info()["x"]
        self.assertLessEqual(abs(origins[0] - main_x - self.host.CANVAS_LEFT), 4,
                             "%s: the timeline's origin is at %d, the canvas starts at %d"
                             % (label, origins[0], main_x + self.host.CANVAS_LEFT))
        for name, rs in regions.items():
            for r in rs:
                self.assertEqual(len(self.world.take), r["length"], "%s: a region is %d samples long" % (label, r["length"]))
                self.assert_take_at(r["file"], label, offset=r["start"])
        self.assertTrue(session.plugin_state(), "%s: the session holds no plug-in state" % label)
        self.assertEqual(0, qvdesk.selection_owner(self.desk), "%s: somebody still owns XdndSelection" % label)


if __name__ == "__main__":
    unittest.main()
