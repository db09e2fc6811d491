"""A desktop of the test's own for running the plug-in inside real hosts, and a hand to drive them.

Desktop(wm="openbox"|None, dpi=96|192) starts an X server (Xvfb 1920x1200) on a free display
number, with openbox framing the windows or with no window manager at all, and a private
HOME and XDG folders; every program the test starts gets that desktop's environment.

What the tests read about the editor comes from the editor itself: with QUORVIN_LAYOUT_DUMP
set (Desktop.env does that), the bundle writes where each control is drawn inside its X
window and what state it is in (plugin/editor/LayoutDump.h). Layout turns that into screen
positions with the server's own idea of where that window is (never the plug-in's own), so a
press aimed at a control's painted centre goes there even when the plug-in's idea is wrong.

Hand presses, drags and types through the XTEST extension (the events a user's mouse and keys
give), on one X connection of the test's own (python3-xlib) that Window measures windows on
too: no program is started for a press or a look at a window. Window finds and moves top-level
windows with xdotool.

Everything waits on outcomes with generous deadlines (wait_until): a loaded machine makes a
run slower, never a failure.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SCREEN = (1920, 1200)


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something true, and returns that; fails with what."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def _display_number(read_fd, proc, timeout=60):
    """The number Xvfb writes to -displayfd once it accepts clients."""
    import select

    number = b""
    deadline = time.monotonic() + timeout
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([read_fd], [], [], max(left, 0))
        chunk = os.read(read_fd, 16) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip().isdigit():
        proc.kill()
        proc.wait()
        raise AssertionError("Xvfb did not start")
    return ":" + number.strip().decode()


class Desktop:
    """An X server, maybe a window manager, and the environment of the programs on it."""

    def __init__(self, wm="openbox", dpi=96, screen=SCREEN, home=None):
        self.wm_name = wm
        self.dpi = dpi
        self.root = tempfile.mkdtemp(prefix="desk-", dir=home or os.environ.get("HOME"))
        self.home = os.path.join(self.root, "home")
        for sub in ("home", "home/.config", "home/.cache", "home/.local/share", "runtime"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        self.layout_path = os.path.join(self.root, "layout.json")
        self.procs = []
        self._x = None
        self._layout_cache = (None, None, None)  # (the file's bytes, its data, its Layout)
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % screen,
                                      "-nolisten", "tcp", "-noreset", "-dpi", str(dpi)],
                                     pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.display = _display_number(read, self.xvfb)
        self.screen = screen
        try:
            if dpi != 96:
                self.set_resource("Xft.dpi", str(dpi))
            self.wm = None
            if wm == "openbox":
                self.wm = self.start(["openbox", "--sm-disable"], log="openbox")
                wait_until(self._wm_running, 60, "openbox to manage the screen")
            elif wm is not None:
                raise ValueError("no such window manager: %r" % wm)
        except BaseException:
            self.close()
            raise

    # -- the environment -------------------------------------------------------------

    def env(self, extra=None):
        """The environment of a program on this desktop."""
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "QUORVIN_LAYOUT_DUMP": self.layout_path,
            "NO_AT_BRIDGE": "1",
        })
        env.pop("XAUTHORITY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SESSION_MANAGER", None)
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run(self, argv, **kw):
        """Runs a tool on this desktop to its end; its stdout as text."""
        kw.setdefault("timeout", 120)
        out = subprocess.run(argv, env=self.env(kw.pop("env", None)), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **kw)
        if out.returncode != 0 and kw.get("check", True):
            raise AssertionError("%s failed (%d): %s" % (" ".join(argv), out.returncode,
                                                         out.stderr.decode("utf-8", "replace")))
        return out.stdout.decode("utf-8", "replace")

    def start(self, argv, log=None, env=None, cwd=None):
        """Starts a program on this desktop; its output goes to <root>/<log>.log. Ended by close()."""
        path = os.path.join(self.root, (log or os.path.basename(argv[0])) + ".log")
        out = open(path, "ab")
        proc = subprocess.Popen(argv, env=self.env(env), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, cwd=cwd or self.home, start_new_session=True)
        out.close()
        proc.log_path = path
        self.procs.append(proc)
        return proc

    @staticmethod
    def log_of(proc):
        with open(proc.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, proc, timeout=20):
        """Ends a program started here (its whole process group), by its id."""
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                proc.wait()
        else:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # what it left behind in its group
            except OSError:
                pass

    def close(self):
        for proc in reversed(self.procs):
            self.stop(proc)
        self.procs = []
        if self._x is not None:
            try:
                self._x.close()
            except Exception:
                pass
            self._x = None
        if self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(20)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the server's own state ------------------------------------------------------

    @property
    def x(self):
        """The test's own connection to this desktop's X server (python3-xlib), opened once."""
        if self._x is None:
            try:
                from Xlib import display as xdisplay
            except ImportError:
                raise AssertionError("python3-xlib is missing: run scripts/setup")
            self._x = xdisplay.Display(self.display)
            if not self._x.has_extension("XTEST"):
                raise AssertionError("the X server %s has no XTEST extension" % self.display)
        return self._x

    @property
    def x_root(self):
        return self.x.screen().root

    def _wm_running(self):
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def set_resource(self, name, value):
        """Sets one X resource (as xrdb -merge does) in the root window's RESOURCE_MANAGER."""
        current = self.run(["xprop", "-root", "-notype", "RESOURCE_MANAGER"], check=False)
        lines = []
        match = re.search(r'RESOURCE_MANAGER = "(.*)"', current, re.S)
        if match:
            text = match.group(1).encode().decode("unicode_escape")
            lines = [l for l in text.split("\n") if l and not l.startswith(name + ":")]
        lines.append("%s:\t%s" % (name, value))
        self.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "\n".join(lines) + "\n"])

    def screenshot(self, path, window="root"):
        self.run(["import", "-window", window, path], check=False)

    # -- the editor's layout ---------------------------------------------------------

    def layout(self):
        """The editor's last written layout (or None before it wrote one). The file is read
        each time; it is parsed again only when its bytes changed, and the window's place
        is always asked of the server anew."""
        try:
            with open(self.layout_path, "rb") as f:
                raw = f.read()
        except OSError:
            return None
        cached_raw, data, cached = self._layout_cache
        if raw != cached_raw:
            try:
                data = json.loads(raw)
            except ValueError:
                return None
            cached = None
        origin = Window(self, data["window"]).origin()
        if origin is None:
            return None
        if cached is None or cached.origin != origin:
            cached = Layout(data, origin)
        self._layout_cache = (raw, data, cached)
        return cached

    def wait_layout(self, predicate=None, timeout=120, what="the editor to write its layout", after=None,
                    interval=0.01):
        """Waits for a layout (newer than serial after) that predicate accepts."""
        def ready():
            layout = self.layout()
            if layout is None or (after is not None and layout.serial <= after):
                return None
            if predicate is not None and not predicate(layout):
                return None
            return layout
        return wait_until(ready, timeout, what, interval=interval)


class Control:
    """One control of the editor as the editor drew it: its rectangle on the screen, its state."""

    def __init__(self, item, origin):
        self.item = item
        self.id = item["id"]
        self.kind = item["kind"]
        self.x = origin[0] + item["x"]
        self.y = origin[1] + item["y"]
        self.w = item["w"]
        self.h = item["h"]

    def __getitem__(self, key):
        return self.item.get(key)

    @property
    def centre(self):
        return (self.x + self.w // 2, self.y + self.h // 2)

    def inside_edges(self, inset=3):
        """Points inset px inside each edge, at the middle of that edge: left, right, top, bottom."""
        cx, cy = self.centre
        return [("left", (self.x + inset, cy)), ("right", (self.x + self.w - 1 - inset, cy)),
                ("top", (cx, self.y + inset)), ("bottom", (cx, self.y + self.h - 1 - inset))]

    def contains(self, point):
        return self.x <= point[0] < self.x + self.w and self.y <= point[1] < self.y + self.h

    def __repr__(self):
        return "<%s %s %dx%d+%d+%d>" % (self.kind, self.id, self.w, self.h, self.x, self.y)


class Layout:
    """The editor's layout dump with screen positions: the window's origin comes from the server."""

    def __init__(self, data, origin):
        self.data = data
        self.serial = data.get("serial", 0)
        self.window = data["window"]
        self.origin = origin
        self.controls = [Control(item, origin) for item in data["controls"]]

    @classmethod
    def read(cls, desk, path):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return None
        origin = Window(desk, data["window"]).origin()
        if origin is None:
            return None
        return cls(data, origin)

    def __getitem__(self, key):
        return self.data.get(key)

    def find(self, id_or_pattern, showing=True):
        """The control with that id (or the one whose id matches a compiled pattern)."""
        found = [c for c in self.controls
                 if (c.id == id_or_pattern if isinstance(id_or_pattern, str) else id_or_pattern.search(c.id))
                 and (not showing or c["showing"])]
        if len(found) != 1:
            raise AssertionError("%d controls are %r: %s" % (len(found), id_or_pattern,
                                                             [c.id for c in self.controls if c["showing"]]))
        return found[0]

    def get(self, id_):
        for c in self.controls:
            if c.id == id_:
                return c
        return None

    def showing(self, kinds=None):
        return [c for c in self.controls if c["showing"] and c["enabled"] and (kinds is None or c.kind in kinds)]

    @property
    def editor_rect(self):
        e = self.data["editor"]
        return (self.origin[0] + e["x"], self.origin[1] + e["y"], e["w"], e["h"])


class Window:
    """An X window, as the server sees it."""

    def __init__(self, desk, wid):
        self.desk = desk
        self.id = int(wid, 0) if isinstance(wid, str) else int(wid)

    def info(self):
        """Where the window is on the screen (its top-left corner outside its border, as
        xwininfo's "Absolute upper-left" gives it), its size and whether it is viewable; None
        for a window that is gone."""
        from Xlib import X, error as xerror
        try:
            window = self.desk.x.create_resource_object("window", self.id)
            geometry = window.get_geometry()
            viewable = window.get_attributes().map_state == X.IsViewable
            border = geometry.border_width
            at = self.desk.x_root.translate_coords(window, -border, -border)
        except xerror.XError:
            return None
        return {"x": at.x, "y": at.y, "w": geometry.width, "h": geometry.height, "viewable": viewable}

    def origin(self):
        info = self.info()
        return None if info is None else (info["x"], info["y"])

    def frame_extents(self):
        out = self.desk.run(["xprop", "-id", str(self.id), "_NET_FRAME_EXTENTS"], check=False)
        m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
        return tuple(int(v) for v in m.groups()) if m else None

    def move(self, x, y, settled=None):
        """Moves the window (its frame, under a window manager) to x, y and waits until it is
        there. Then the window manager's configure notes reach every client: a caller that
        can see a client take the move in (settled, a predicate) waits for that, for a few
        seconds at most (a client that never does is what the caller's checks then find);
        without one the notes are given 0.3 s."""
        before = self.origin()
        self.desk.run(["xdotool", "windowmove", str(self.id), str(x), str(y)])
        try:
            # (A window already where it was sent does not move: that is not waited for long.)
            wait_until(lambda: self.origin() != before or before is None, 5, "window 0x%x to move" % self.id,
                       interval=0.01)
        except Timeout:
            pass
        if settled is None:
            time.sleep(0.3)
        else:
            try:
                wait_until(settled, 5, "the clients to take window 0x%x's move in" % self.id, interval=0.01)
            except Timeout:
                pass
        return self.origin()

    def activate(self):
        self.desk.run(["xdotool", "windowactivate", "--sync", str(self.id)], check=False)

    def close(self):
        self.desk.run(["xdotool", "windowclose", str(self.id)], check=False)

    def name(self):
        out = self.desk.run(["xdotool", "getwindowname", str(self.id)], check=False)
        return out.strip()

    def __repr__(self):
        return "<window 0x%x>" % self.id


def find_windows(desk, name=None, pid=None, timeout=None, what=None):
    """Viewable top-level client windows whose title matches name (a regex) and/or of a process."""
    def search():
        argv = ["xdotool", "search", "--onlyvisible"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        argv += ["--name", name or "."]
        out = desk.run(argv, check=False)
        return [Window(desk, int(line)) for line in out.split()] or None
    if timeout is None:
        return search() or []
    return wait_until(search, timeout, what or "a window named %r" % name, interval=0.2)


class Hand:
    """The user's mouse and keyboard on a desktop: XTEST events on the desktop's own connection
    (Desktop.x), as xdotool sends them, without a program started for each."""

    # xdotool's names for the modifiers in "ctrl+a"
    MODIFIERS = {"ctrl": "Control_L", "control": "Control_L", "shift": "Shift_L", "alt": "Alt_L",
                 "meta": "Meta_L", "super": "Super_L"}
    # xdotool's pause between a click's press and its release
    CLICK_PAUSE = 0.012

    def __init__(self, desk):
        self.desk = desk

    def _xdo(self, *args):
        self.desk.run(["xdotool"] + [str(a) for a in args])

    def _fake(self, event_type, detail=0, point=None):
        from Xlib.ext import xtest
        x, y = point if point is not None else (0, 0)
        xtest.fake_input(self.desk.x, event_type, detail, root=self.desk.x_root.id if point is not None else 0, x=x, y=y)

    def _motion(self, point):
        """Sends the pointer there (and returns once the server has the request)."""
        from Xlib import X
        self._fake(X.MotionNotify, 0, (int(point[0]), int(point[1])))
        self.desk.x.sync()

    def move(self, point):
        """Moves the pointer there and waits until the server has it there."""
        target = (int(point[0]), int(point[1]))
        if self.pointer() == target:
            return
        self._motion(target)
        wait_until(lambda: self.pointer() == target, 30, "the pointer to reach %s" % (target,), interval=0.002)

    def _button(self, button, pressed):
        from Xlib import X
        self._fake(X.ButtonPress if pressed else X.ButtonRelease, int(button))
        self.desk.x.sync()

    def down(self, button=1):
        self._button(button, True)

    def up(self, button=1):
        self._button(button, False)

    def click(self, point, button=1):
        self.move(point)
        self._button(button, True)
        time.sleep(self.CLICK_PAUSE)
        self._button(button, False)

    def press(self, point, button=1):
        """Moves there and holds the button down (up() lets it go)."""
        self.move(point)
        self.down(button)

    def drag(self, start, end, steps=24, pause=0.03, hold=0.3, before_release=None):
        """A press at start, a move in steps to end and a release there, as a hand drags."""
        self.press(start)
        time.sleep(hold)
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i / steps
            y = start[1] + (end[1] - start[1]) * i / steps
            self._motion((int(round(x)), int(round(y))))
            time.sleep(pause)
        self.move(end)
        if before_release is not None:
            before_release()
        time.sleep(hold)
        self.up()

    # -- keys ------------------------------------------------------------------------

    def _keycode(self, keysym):
        """(keycode, needs shift) of a keysym in the server's keymap, or None when it is on no
        key or needs more than shift (xdotool then binds it to a spare key itself)."""
        best = None
        for code, index in self.desk.x.keysym_to_keycodes(keysym):
            if index in (0, 1) and (best is None or index < best[1]):
                best = (code, index)
        return None if best is None else (best[0], best[1] == 1)

    @staticmethod
    def _char_keysym(char):
        """The keysym of a character: Latin-1 ones are their own code, the rest Unicode's."""
        code = ord(char)
        if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF:
            return code
        return 0x01000000 + code

    def _combo_keys(self, combo):
        """The (keycode, needs shift) of each key of an xdotool combo ("ctrl+a"), or None."""
        from Xlib import XK
        keys = []
        for name in combo.split("+"):
            name = self.MODIFIERS.get(name.lower(), name)
            keysym = XK.string_to_keysym(name)
            if keysym == 0 and len(name) == 1:
                keysym = self._char_keysym(name)
            found = self._keycode(keysym) if keysym else None
            if found is None:
                return None
            keys.append(found)
        return keys

    def _key_event(self, code, pressed, pause):
        from Xlib import X
        self._fake(X.KeyPress if pressed else X.KeyRelease, code)
        self.desk.x.sync()
        time.sleep(pause)

    def _send_keys(self, keys, pause):
        """Presses the keys in order and lets them go in reverse, as xdotool sends a combo; a
        key that needs shift gets it when the combo has none."""
        shift = self._keycode(self._named_keysym("Shift_L"))
        codes = [code for code, _ in keys]
        if shift is not None and any(needs for _, needs in keys) and shift[0] not in codes:
            codes.insert(len(codes) - 1, shift[0])
        for code in codes:
            self._key_event(code, True, pause)
        for code in reversed(codes):
            self._key_event(code, False, pause)

    @staticmethod
    def _named_keysym(name):
        from Xlib import XK
        return XK.string_to_keysym(name)

    def key(self, *combos):
        """Presses keys by their xdotool names ("ctrl+a", "Return", "minus"), 40 ms apart."""
        resolved = [self._combo_keys(c) for c in combos]
        if any(keys is None for keys in resolved):
            self._xdo("key", "--delay", "40", *combos)  # a key the keymap lacks: xdotool binds one
            return
        for keys in resolved:
            self._send_keys(keys, 0.02)

    def type(self, text):
        """Types text as keys, 40 ms a character."""
        resolved = []
        for char in text:
            if char == "\n":
                keysym = self._named_keysym("Return")
            elif char == "\t":
                keysym = self._named_keysym("Tab")
            else:
                keysym = self._char_keysym(char)
            found = self._keycode(keysym)
            if found is None:
                self._xdo("type", "--delay", "40", "--", text)  # a character the keymap lacks (text may start with "-")
                return
            resolved.append([found])
        for keys in resolved:
            self._send_keys(keys, 0.02)

    def pointer(self):
        at = self.desk.x_root.query_pointer()
        return at.root_x, at.root_y


def require_tools(*names):
    """Fails (never skips) when a program the hosts tests need is missing: scripts/setup installs them."""
    missing = [n for n in names if shutil.which(n) is None and not os.path.exists(n)]
    if missing:
        raise AssertionError("missing %s: run scripts/setup" % ", ".join(missing))


def selection_owner(desk, selection="XdndSelection"):
    """The window that owns an X selection now (0 for none), asked on a connection of our own."""
    import ctypes

    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(desk.display.encode())
    if not d:
        raise AssertionError("cannot open display %s" % desk.display)
    try:
        return x.XGetSelectionOwner(d, x.XInternAtom(d, selection.encode(), 0))
    finally:
        x.XCloseDisplay(d)
