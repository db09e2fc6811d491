"""The plug-in in Ardour, a VST3 host no one here wrote, run headless through its Lua session
tool in the sandbox: a setting the plug-in's state holds changes, Ardour records the change
(the plug-in's setDirty reaches Ardour's Plugin::state_changed, which marks the session
modified and writes parameter-changed-since-last-preset="1" into the plug-in's node), and the
changed setting survives a save and a reload.

Headless Ardour opens no editor and the Live Mic gain is no parameter, so nothing on the host's
side can set the gain. The setting changed here is the loaded take, which the plug-in changes
itself when a new take arrives in the recordings folder (auto-load): it reaches the host by the
same path as a gain set in the editor, the processor's report of a changed state on the message
thread."""

import qvsandbox

qvsandbox.enter()

import base64
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import foreignhost
import takefixtures

from qvsandbox import build_dir

BUNDLE = os.path.join(build_dir(), "plugin", "VST3", "Quorvin.vst3")
HELPER_EXE = os.path.join("Contents", "Helpers", "Quorvin Engine.app", "Contents", "MacOS", "Quorvin Engine")
ARDOUR_LIBS = "/usr/lib/ardour7"

FIRST = """
local dir = os.getenv("SESSION_DIR")
local s = create_session(dir, "qv", 48000)
assert(s, "no session")
local tracks = s:new_audio_track(2, 2, nil, 1, "Vocal", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local plugin = ARDOUR.LuaAPI.new_plugin(s, "Quorvin", ARDOUR.PluginType.VST3, "")
assert(not plugin:isnil(), "Quorvin was not found")
assert(tracks:front():add_processor_by_index(plugin, 0, nil, true) == 0, "Quorvin was not inserted")
ARDOUR.LuaAPI.usleep(2000000)
s:save_state("before", false, false, false, false, false)
print("SAVED before")
io.stdout:flush()
os.execute(os.getenv("TAKE_ARRIVES"))
ARDOUR.LuaAPI.usleep(4000000)
s:save_state("", false, false, false, false, false)
print("SAVED after")
io.stdout:flush()
ARDOUR.LuaAPI.usleep(120000000)
"""

SECOND = """
local s = load_session(os.getenv("SESSION_DIR"), "qv")
assert(s, "not reloaded")
ARDOUR.LuaAPI.usleep(2000000)
s:save_state("reloaded", false, false, false, false, false)
print("SAVED reloaded")
io.stdout:flush()
ARDOUR.LuaAPI.usleep(120000000)
"""


def plugin_node(snapshot):
    """The Quorvin node's attributes and the plug-in's settings element, from a saved snapshot."""
    with open(snapshot) as f:
        text = f.read()
    processor = re.search(r'<Processor [^>]*name="Quorvin"[^>]*type="vst3".*?</Processor>', text, re.S)
    if processor is None:
        raise AssertionError("no Quorvin processor in " + snapshot)
    node = re.search(r"<vst3 ([^>]*)>.*?<chunk>([^<]*)</chunk>", processor.group(0), re.S)
    attributes = dict(re.findall(r'([\w-]+)="([^"]*)"', node.group(1)))
    state = base64.b64decode(node.group(2).strip())
    settings = re.search(rb"<QUORVIN_SETTINGS [^>]*/>", state)
    return attributes, dict(re.findall(r'(\w+)="([^"]*)"', settings.group(0).decode()))


class ArdourSession(unittest.TestCase):
    def setUp(self):
        self.home = os.environ["HOME"]
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        plugins = os.path.join(self.home, ".vst3")
        os.makedirs(plugins, exist_ok=True)
        self.bundle = os.path.join(plugins, "Quorvin.vst3")
        shutil.rmtree(self.bundle, ignore_errors=True)
        shutil.copytree(BUNDLE, self.bundle, symlinks=True)
        self.addCleanup(shutil.rmtree, self.bundle, True)
        # The engine the plug-in launched in Ardour outlives it: ended here, by its pid.
        self.addCleanup(qvsandbox.stop_world_processes, os.path.join(self.bundle, HELPER_EXE))
        self.env = dict(os.environ, LD_LIBRARY_PATH=ARDOUR_LIBS, ARDOUR_DATA_PATH="/usr/share/ardour7",
                        ARDOUR_CONFIG_PATH="/etc/ardour7", ARDOUR_DLL_PATH=ARDOUR_LIBS,
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        SESSION_DIR=os.path.join(self.work, "session"))
        # Ardour finds VST3 plug-ins through the index its own scanner writes, as it does at start.
        # (In a sanitized build, Ardour's programs run with the sanitizer runtime the module
        # takes from its host: foreignhost.)
        argv, env = foreignhost.command([os.path.join(ARDOUR_LIBS, "ardour-vst3-scanner"), "-f", self.bundle], self.env)
        scanned = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, scanned.returncode, scanned.stdout + scanned.stderr)

    def lua(self, name, script, until):
        """Runs a script in Ardour's Lua session tool until it prints until, then ends it: the
        tool's own teardown of a session waits for ever on its dummy backend's threads, and
        everything looked at is on disk by then."""
        path = os.path.join(self.work, name + ".lua")
        with open(path, "w") as f:
            f.write(script)
        log = os.path.join(self.work, name + ".log")
        with open(log, "w") as out:
            argv, env = foreignhost.command([os.path.join(ARDOUR_LIBS, "luasession"), path], self.env)
            proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            try:
                end = time.monotonic() + 90
                while time.monotonic() < end and proc.poll() is None:
                    with open(log, errors="replace") as f:
                        if until in f.read():
                            break
                    time.sleep(0.2)
            finally:
                proc.kill()
                proc.wait()
        with open(log, errors="replace") as f:
            text = f.read()
        self.assertIn(until, text, text[-3000:])
        return text

    def test_a_setting_the_plugin_changes_marks_the_session_and_survives_save_and_reload(self):
        audio = takefixtures.simple_wav(frames=4800)
        meta = takefixtures.metadata_for(audio, title="Arrived while Ardour runs")
        staged = os.path.join(self.work, "staged")
        os.makedirs(staged)
        with open(os.path.join(staged, "arrived.wav"), "wb") as f:
            f.write(audio)
        with open(os.path.join(staged, "arrived.json"), "w") as f:
            f.write(takefixtures.sidecar_text(meta))
        recordings = os.path.join(self.home, "Music", "Quorvin", "Recordings")
        shutil.rmtree(recordings, ignore_errors=True)
        os.makedirs(recordings)
        self.addCleanup(shutil.rmtree, recordings, True)
        # Both files at once (the library takes a take whose files stay unchanged for 0.5 s).
        self.env["TAKE_ARRIVES"] = "cp '%s/arrived.wav' '%s/arrived.json' '%s/'" % (staged, staged, recordings)

        self.lua("first", FIRST, "SAVED after")
        session = self.env["SESSION_DIR"]
        before, settings_before = plugin_node(os.path.join(session, "before.ardour"))
        after, settings_after = plugin_node(os.path.join(session, "qv.ardour"))
        self.assertEqual("0", before["parameter-changed-since-last-preset"])
        self.assertEqual("", settings_before["lastTakeId"])
        # The take arrived, the plug-in loaded it: Ardour heard of the change.
        self.assertEqual("1", after["parameter-changed-since-last-preset"])
        self.assertEqual(meta["takeId"], settings_after["lastTakeId"])

        self.lua("second", SECOND, "SAVED reloaded")
        _, reloaded = plugin_node(os.path.join(session, "reloaded.ardour"))
        self.assertEqual(settings_after, reloaded)
        print("\n  loaded take %s saved by Ardour and restored on reload; settings %s" % (meta["takeId"], reloaded))


if __name__ == "__main__":
    qvsandbox.StrictProgram(verbosity=2)
