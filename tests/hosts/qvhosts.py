"""The hosts the host tests run the built bundle in, each on a qvdesk.Desktop:

RawHost     our raw VST3 host as a program (rawhost/RawDeskHost.cpp): the editor in a titled
            top-level window of its own, shown before or after the editor is attached.
QtHost      the Qt host double (qthost/QtHostMain.cpp): the editor in a plain Qt top-level,
            a track view that takes drops with Qt's own handling, a session file.
ArdourHost  Ardour 7's GUI (Debian's package) on its dummy audio backend, with a session made
            by its Lua tool (a track with the plug-in on it) whose plug-in window Ardour opens
            when it loads the session.

Each has editor_window() (the top-level window the editor is in), and the session's outcome
as the host saved it: QtHost.save() and ArdourHost.save() return what the tests judge (the
regions on each track, the file each plays, the plug-in's saved state).
"""

import base64
import os
import queue
import re
import shutil
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import qvsandbox
import qvdesk
from qvdesk import wait_until


def tests_build_dir():
    return os.path.join(qvsandbox.build_dir(), "tests", "hosts")


def forget_layout(desk):
    """Removes the editor's last layout: what a host about to open the editor writes is new."""
    try:
        os.remove(desk.layout_path)
    except FileNotFoundError:
        pass


class _Lines:
    """A program's standard output, line by line, read on a thread of its own."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout, what):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise qvdesk.Timeout("no answer within %.0f s to %s" % (timeout, what))
        if line is None:
            raise AssertionError("the program ended before answering %s" % what)
        self.seen.append(line)
        return line


class _CommandedProgram:
    """A host program on the desktop that takes commands on stdin and answers a line each."""

    def __init__(self, desk, argv, log, env=None):
        self.desk = desk
        forget_layout(desk)
        path = os.path.join(desk.root, log + ".log")
        self.log_path = path
        err = open(path, "ab")
        self.proc = subprocess.Popen(argv, env=desk.env(env), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                     cwd=desk.home, start_new_session=True)
        err.close()
        self.proc.log_path = path
        desk.procs.append(self.proc)
        self.out = _Lines(self.proc.stdout)

    def command(self, line, timeout=120):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return self.out.next(timeout, repr(line))

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.proc.poll() is None

    def close(self, command="exit", timeout=60):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write((command + "\n").encode())
                self.proc.stdin.flush()
                self.proc.stdin.close()
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.desk.stop(self.proc)
        self.out.thread.join(10)
        self.proc.stdout.close()


class RawHost(_CommandedProgram):
    """Our raw host with the editor open (the window shown after the editor is attached, as
    DAWs do, unless show_first)."""

    def __init__(self, desk, bundle, show_first=False):
        super().__init__(desk, [os.path.join(tests_build_dir(), "qv_raw_desk_host"), bundle], "raw-host")
        reply = self.command("open" if show_first else "open-then-show")
        if not reply.startswith("opened "):
            raise AssertionError("the raw host opened no editor: %s\n%s" % (reply, self.log()))
        self.toplevel = qvdesk.Window(desk, int(reply.split()[1], 16))
        wait_until(lambda: (self.toplevel.info() or {}).get("viewable"), 60, "the raw host's window to show")

    def editor_window(self):
        return self.toplevel

    def state(self):
        """The component's state as the plug-in gives it now."""
        path = os.path.join(self.desk.root, "raw-state.bin")
        reply = self.command("state " + path)
        assert reply.startswith("state "), reply
        with open(path, "rb") as f:
            return f.read()


def qt_host_double():
    path = os.path.join(tests_build_dir(), "qv_qt_host_double")
    if not os.path.exists(path):
        raise AssertionError("the Qt host double was not built (Qt 6 Widgets missing: run scripts/setup, then configure)")
    return path


class QtHost(_CommandedProgram):
    """The Qt host double with its track view and the editor open."""

    def __init__(self, desk, bundle, editor=True):
        self.session_dir = os.path.join(desk.root, "qt-session")
        os.makedirs(self.session_dir, exist_ok=True)
        self.session_file = os.path.join(self.session_dir, "session.json")
        self.layout_file = os.path.join(desk.root, "qt-layout.json")
        argv = [qt_host_double(), "--bundle=" + bundle, "--session=" + self.session_file, "--layout=" + self.layout_file,
                "--no-editor"]
        super().__init__(desk, argv, "qt-host", env={"QT_QPA_PLATFORM": "xcb"})
        self.main = qvdesk.Window(desk, self.tracks_layout()["window"])
        wait_until(lambda: (self.main.info() or {}).get("viewable"), 60, "the Qt double's main window to show")
        self.editor = None
        if editor:
            self.open_editor()

    def open_editor(self):
        reply = self.command("open-editor")
        if not reply.startswith("editor "):
            raise AssertionError("the Qt double opened no editor: %s\n%s" % (reply, self.log()))
        self.editor = qvdesk.Window(self.desk, int(reply.split()[1], 16))
        wait_until(lambda: (self.editor.info() or {}).get("viewable"), 60, "the Qt double's editor window to show")

    def close_editor(self):
        assert self.command("close-editor") == "editor closed"

    def editor_window(self):
        return self.editor

    def tracks_layout(self):
        """Where the lanes are (in the main window's pixels), as the double wrote it."""
        import json

        def read():
            try:
                with open(self.layout_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        return wait_until(read, 60, "the Qt double's track layout")

    def lane_rect(self, index):
        """A lane's rectangle on the screen."""
        layout = self.tracks_layout()
        origin = self.main.origin()
        lane = layout["lanes"][index]
        return (origin[0] + lane["x"], origin[1] + lane["y"], lane["w"], lane["h"])

    def below_rect(self):
        layout = self.tracks_layout()
        origin = self.main.origin()
        below = layout["below"]
        return (origin[0] + below["x"], origin[1] + below["y"], below["w"], below["h"])

    def timeline_frame_at(self, screen_x):
        """The frame a drop at screen_x is at, by the double's own timeline."""
        layout = self.tracks_layout()
        origin = self.main.origin()
        return max(0, round((screen_x - origin[0] - layout["timelineX"]) * layout["framesPerPixel"]))

    def save(self):
        """The session as the double saved it: {"tracks": [...], "plugin": {"component": bytes}}."""
        import json

        reply = self.command("save")
        assert reply.startswith("saved "), reply
        with open(self.session_file) as f:
            session = json.load(f)
        session["plugin"]["component"] = base64.b64decode(session["plugin"]["component"])
        return session

    def close(self, command="quit", timeout=60):
        super().close(command, timeout)


# -- Ardour -------------------------------------------------------------------------------

ARDOUR_LIBS = "/usr/lib/ardour7"
ARDOUR_BINARY = os.path.join(ARDOUR_LIBS, "ardour-7.3.0~ds0")

_MAKE_SESSION = """
local s = create_session(os.getenv("QV_SESSION_DIR"), "qv", 48000)
assert(s, "no session")
local tracks = s:new_audio_track(1, 2, nil, 1, "Vocal", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
local plugin = ARDOUR.LuaAPI.new_plugin(s, "Quorvin", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Quorvin was not found")
assert(track:add_processor_by_index(plugin, 0, nil, true) == 0, "Quorvin was not inserted")
s:save_state("", false, false, false, false, false)
print("IDS " .. track:to_stateful():id():to_s() .. " " .. plugin:to_stateful():id():to_s())
print("SAVED")
io.stdout:flush()
os.exit(0)
"""

SUPERCLOCK_RATE = 282240000  # Ardour 7's superclock ticks a second


def ardour_time_to_samples(text, rate=48000):
    """An Ardour 7 time ("a<superclock>" or "a<superclock>@a..." for audio time) in samples."""
    m = re.match(r"a(-?\d+)", text)
    if not m:
        raise AssertionError("not an audio time: %r" % text)
    ticks = int(m.group(1))
    return ticks * rate // SUPERCLOCK_RATE


class ArdourHost:
    """Ardour's GUI with a session of one track ("Vocal") that has the plug-in on it; Ardour
    opens the plug-in's window when it loads the session (saved as open)."""

    ZOOM = 480  # samples a pixel of the editor's canvas: 100 px a second
    TRACK_HEIGHT = 300
    # Where the editor window's canvas is, from its top-left corner (Ardour 7.3's layout with
    # the editor mixer and the editor list hidden): the tracks' lanes start at CANVAS_LEFT,
    # the master bus's lane at MASTER_TOP, the "Vocal" track's below it. Drops aim at the
    # middle of a lane, far from these edges; where exactly a drop landed in time is read
    # back from the session, never assumed from these.
    CANVAS_LEFT = 218
    VOCAL_TOP = 329

    def __init__(self, desk, bundle, plugin_window_at=(760, 0), main_geometry=(0, 0, 1900, 1150)):
        self.desk = desk
        self.bundle = bundle
        qvdesk.require_tools(ARDOUR_BINARY, os.path.join(ARDOUR_LIBS, "luasession"),
                             os.path.join(ARDOUR_LIBS, "ardour-vst3-scanner"))
        self.session_dir = os.path.join(desk.root, "ardour-session")
        shutil.rmtree(self.session_dir, ignore_errors=True)
        self.session_file = os.path.join(self.session_dir, "qv.ardour")
        self._configure()
        self._scan()
        self.route_id, self.processor_id = self._make_session()
        self._open_plugin_window_on_load(plugin_window_at)
        self._write_instant(main_geometry)
        forget_layout(desk)
        env = self.env(ARDOUR_TRY_AUTOSTART_ENGINE="1", GTK_PATH="/etc/ardour7:" + ARDOUR_LIBS, UBUNTU_MENUPROXY="")
        self.proc = desk.start([ARDOUR_BINARY, "-n", self.session_file], log="ardour", env=env)
        self.main = qvdesk.find_windows(desk, name=r"^\*?qv - Ardour$", timeout=240,
                                        what="Ardour's editor window")[0]
        self.plugin_window = qvdesk.find_windows(desk, name=r"Quorvin \(by Quorvin\)", timeout=240,
                                                 what="Ardour's window of the plug-in")[0]
        x, y, w, h = main_geometry
        desk.run(["xdotool", "windowsize", str(self.main.id), str(w), str(h)])
        self.main.move(x, y)
        wait_until(lambda: (self.main.info() or {}).get("h", 0) >= h - 40, 60, "Ardour's editor window to take its size")
        self.plugin_window.activate()

    def lane_point(self, fraction_x=0.5, below=False):
        """A point on the screen in the Vocal track's lane (or below every track), at a
        fraction of the canvas's width left of the plug-in's window."""
        info = self.main.info()
        left = info["x"] + self.CANVAS_LEFT
        right = min(self.plugin_window.info()["x"], info["x"] + info["w"]) - 20
        x = int(left + 40 + (right - left - 80) * fraction_x)
        top = info["y"] + self.VOCAL_TOP
        y = top + self.TRACK_HEIGHT // 2 if not below else top + self.TRACK_HEIGHT + 150
        return (x, y)

    def env(self, **extra):
        values = {"LD_LIBRARY_PATH": ARDOUR_LIBS, "ARDOUR_DATA_PATH": "/usr/share/ardour7",
                  "ARDOUR_CONFIG_PATH": "/etc/ardour7", "ARDOUR_DLL_PATH": self.dll_dir}
        values.update(extra)
        return values

    def _configure(self):
        """Ardour's own settings: no first-run wizard, the dummy backend (the only one it
        finds: its library folder is given with only that backend in it), started at once."""
        config = os.path.join(self.desk.home, ".config", "ardour7")
        os.makedirs(config, exist_ok=True)
        open(os.path.join(config, ".a7"), "w").close()
        with open(os.path.join(config, "config"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Ardour>\n  <Config>\n'
                    '    <Option name="hide-dummy-backend" value="0"/>\n'
                    '    <Option name="try-autostart-engine" value="1"/>\n'
                    '    <Option name="only-copy-imported-files" value="1"/>\n'
                    '    <Option name="check-announcements" value="0"/>\n'
                    '  </Config>\n</Ardour>\n')
        self.dll_dir = os.path.join(self.desk.root, "ardour-libs")
        shutil.rmtree(self.dll_dir, ignore_errors=True)
        os.makedirs(os.path.join(self.dll_dir, "backends"))
        for name in os.listdir(ARDOUR_LIBS):
            if name != "backends":
                os.symlink(os.path.join(ARDOUR_LIBS, name), os.path.join(self.dll_dir, name))
        os.symlink(os.path.join(ARDOUR_LIBS, "backends", "libdummy_audiobackend.so"),
                   os.path.join(self.dll_dir, "backends", "libdummy_audiobackend.so"))

    def _scan(self):
        # Ardour finds VST3 plug-ins through the index its scanner writes.
        out = subprocess.run([os.path.join(ARDOUR_LIBS, "ardour-vst3-scanner"), "-f", self.bundle],
                             env=self.desk.env(self.env()), capture_output=True, timeout=180)
        if out.returncode != 0:
            raise AssertionError("ardour-vst3-scanner failed: %s" % (out.stdout + out.stderr).decode("utf-8", "replace"))

    def _make_session(self):
        script = os.path.join(self.desk.root, "make-session.lua")
        with open(script, "w") as f:
            f.write(_MAKE_SESSION)
        log = os.path.join(self.desk.root, "make-session.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen([os.path.join(ARDOUR_LIBS, "luasession"), script],
                                    env=self.desk.env(self.env(QV_SESSION_DIR=self.session_dir)),
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                def saved():
                    with open(log, errors="replace") as f:
                        return "SAVED" in f.read() or proc.poll() is not None
                wait_until(saved, 180, "Ardour's Lua tool to make the session")
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
        with open(log, errors="replace") as f:
            text = f.read()
        m = re.search(r"IDS (\d+) (\d+)", text)
        if m is None:
            raise AssertionError("the session was not made:\n" + text[-3000:])
        return m.group(1), m.group(2)

    def _open_plugin_window_on_load(self, at):
        """Marks the plug-in's window open in the session, where Ardour keeps its windows,
        and makes the track tall (its lane is the drop target)."""
        tree = ET.parse(self.session_file)
        root = tree.getroot()
        extra = root.find("Extra")
        if extra is None:
            extra = ET.SubElement(root, "Extra")
        ui = extra.find("UI")
        if ui is None:
            ui = ET.SubElement(extra, "UI")
        ET.SubElement(ui, "Window", {"name": "P-%s-%s" % (self.route_id, self.processor_id), "visible": "1",
                                     "x-off": str(at[0]), "y-off": str(at[1]), "x-size": "-1", "y-size": "-1",
                                     "custom-ui": "1"})
        state = ui.find("GUIObjectState")
        if state is None:
            state = ET.SubElement(ui, "GUIObjectState")
        ET.SubElement(state, "Object", {"id": "rtav %s" % self.route_id, "height": str(self.TRACK_HEIGHT)})
        tree.write(self.session_file, encoding="UTF-8", xml_declaration=True)

    def _write_instant(self, geometry):
        x, y, w, h = geometry
        with open(os.path.join(self.session_dir, "instant.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<instant>\n  <LastUsedSnapshot name="qv"/>\n'
                    '  <Main x="%d" y="%d" w="%d" h="%d" current-tab="editor"/>\n'
                    '  <Editor zoom-focus="ZoomFocusLeft" zoom="%d" grid-type="GridTypeNone" snap-mode="SnapOff"'
                    ' edit-point="EditAtMouse" left-frame="0" y-origin="0" maximised="0" follow-playhead="0"'
                    ' mouse-mode="MouseObject" show-editor-mixer="0" show-editor-list="0"/>\n</instant>\n'
                    % (x, y, w, h, self.ZOOM))

    def editor_window(self):
        return self.plugin_window

    def alive(self):
        return self.proc.poll() is None

    def save(self):
        """Saves the session (Ctrl+S in the editor window) and reads it back: the regions of
        each track (position and first sample in samples, the source files) and the plug-in's
        saved state."""
        asked = time.time()
        self.main.activate()
        time.sleep(0.5)
        # Ctrl+S through XTEST to the focused editor window (GTK takes no synthetic keys).
        self.desk.run(["xdotool", "key", "--clearmodifiers", "ctrl+s"])
        wait_until(lambda: os.path.getmtime(self.session_file) >= asked - 0.05, 60, "Ardour to save the session")
        time.sleep(1.0)
        return ArdourSession(self.session_file)

    def close(self):
        self.desk.stop(self.proc)


class ArdourSession:
    """What a saved Ardour session holds that the tests judge."""

    def __init__(self, path):
        self.path = path
        self.folder = os.path.dirname(path)
        self.root = ET.parse(path).getroot()
        self.sources = {}
        for source in self.root.iter("Source"):
            self.sources[source.get("id")] = source
        self.playlists = {}
        for playlist in self.root.find("Playlists").findall("Playlist"):
            self.playlists[playlist.get("id")] = playlist

    def routes(self):
        return [(r.get("name"), r) for r in self.root.find("Routes").findall("Route")]

    def track_regions(self, track_name):
        """The regions on a track's playlist: (position in samples, start in samples,
        length in samples, the audio file of its first channel)."""
        regions = []
        for name, route in self.routes():
            if name != track_name:
                continue
            playlist = self.playlist_of(route)
            if playlist is None:
                return regions
            for region in playlist.findall("Region"):
                source = self.sources.get(region.get("source-0"))
                # Ardour 7 writes a region's place with its length: "<length>@<position>".
                length, _, position = region.get("length").partition("@")
                regions.append({
                    "position": ardour_time_to_samples(region.get("position") or position),
                    "start": ardour_time_to_samples(region.get("start", "a0")),
                    "length": ardour_time_to_samples(length),
                    "file": self.source_path(source),
                    "name": region.get("name"),
                })
        return regions

    def playlist_of(self, route):
        """The playlist a track plays (its audio-playlist, by id)."""
        return self.playlists.get(route.get("audio-playlist"))

    def source_path(self, source):
        if source is None:
            return None
        name = source.get("name")
        if os.path.isabs(name):
            return name
        # Ardour keeps a session's own audio in interchange/<the session folder's name>/audiofiles.
        return os.path.join(self.folder, "interchange", os.path.basename(self.folder), "audiofiles", name)

    def track_names(self):
        return [name for name, route in self.routes()]

    def plugin_state(self):
        """The plug-in's state chunk as Ardour saved it."""
        for processor in self.root.iter("Processor"):
            if processor.get("type") == "vst3" and processor.get("name") == "Quorvin":
                chunk = processor.find(".//chunk")
                if chunk is not None:
                    return base64.b64decode(chunk.text.strip())
        return None
