"""The world a host test runs in: inside the black-box sandbox (private network and mount
namespaces), a desktop of its own (qvdesk.Desktop), the real engine on its own HOME, a
stand-in phone on the LAN side of a veth pair that paired with it and uploaded a 48 kHz take,
and the built bundle where hosts look for VST3 plug-ins (~/.vst3).

World(wm=..., dpi=...) sets all that up; close() ends it. A test drives a host so:

    world = deskworld.World(wm="openbox")               # or wm=None, dpi=192
    host = qvhosts.QtHost(world.desk, world.bundle)     # or ArdourHost, RawHost
    layout = world.desk.wait_layout(lambda l: l.get("tab/Live Mic") is not None)
    world.hand.click(layout.find("tab/Live Mic").centre)
    field = world.desk.layout().find("Live Mic/slider/value")  # ids: "<page>/<label>", LayoutDump.h
    world.hand.click(field.centre)
    world.hand.key("ctrl+a"); world.hand.type("-20"); world.hand.key("Return")
    world.desk.layout().find("Live Mic/slider/value")["text"]  # what it shows now
    host.save()                                         # what the host keeps (session, state)
    host.close(); world.close()

Tests run inside the sandbox: a script calls qvsandbox.enter() before anything else (see
test_press_positions.py). The take is 16-bit mono at 48 kHz, of a sound made so that no two
neighbouring samples repeat a pattern: a region whose audio equals it sample for sample can
only be this take, whole and unshifted.
"""

import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import wave

import qvsandbox
import qvdesk
import takefixtures as tf
from qvsandbox import Engine, Peer, request

RATE = 48000
TITLE = "Desk Take"
HELPER_EXE = os.path.join("Contents", "Helpers", "Quorvin Engine.app", "Contents", "MacOS", "Quorvin Engine")


def bundle_path():
    """The built bundle, or another one the run names in QV_HOSTS_BUNDLE (to compare builds)."""
    return os.environ.get("QV_HOSTS_BUNDLE") or os.path.join(qvsandbox.build_dir(), "plugin", "VST3", "Quorvin.vst3")


def take_samples(seconds=2.0):
    """The take's samples (16-bit): a swept tone with a little of a slow second one on it."""
    count = int(RATE * seconds)
    out = []
    for i in range(count):
        t = i / RATE
        value = 0.55 * math.sin(2 * math.pi * (220 + 180 * t) * t) + 0.2 * math.sin(2 * math.pi * 97.3 * t)
        out.append(int(round(value * 32767 * min(1.0, t * 20, (seconds - t) * 20))))
    return out


def wav_of(samples):
    return tf.wav_bytes([tf.fmt_chunk(1, 1, RATE, 16), (b"data", struct.pack("<%dh" % len(samples), *samples))])


def read_wav(path):
    """(rate, channels, frames as lists of ints per channel) of a PCM WAV (16/24/32-bit int or 32-bit float)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError("%s is not a WAV file" % path)
    pos = 12
    fmt = None
    frames = None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, bits = fmt
    if tag == 3 and bits == 32:
        values = struct.unpack("<%df" % (len(frames) // 4), frames)
    elif tag == 1 and bits == 16:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % (len(frames) // 2), frames)]
    elif tag == 1 and bits == 24:
        values = [int.from_bytes(frames[i:i + 3], "little", signed=True) / 8388608.0 for i in range(0, len(frames) - 2, 3)]
    elif tag == 1 and bits == 32:
        values = [v / 2147483648.0 for v in struct.unpack("<%di" % (len(frames) // 4), frames)]
    else:
        raise AssertionError("%s: format %d/%d bits not read here" % (path, tag, bits))
    return rate, channels, [list(values[c::channels]) for c in range(channels)]


def samples_equal(expected16, got, start=0):
    """Whether got (floats in -1..1) from start holds expected16 (16-bit ints) exactly, and the
    first index where it does not (or None)."""
    if len(got) - start < len(expected16):
        return False, len(got) - start
    for i, v in enumerate(expected16):
        if int(round(got[start + i] * 32768.0)) != v:
            return False, i
    return True, None


class World:
    """A desktop, the engine, the phone's take in the recordings folder, the bundle in ~/.vst3."""

    def __init__(self, wm="openbox", dpi=96, take_seconds=2.0, screen=qvdesk.SCREEN):
        qvdesk.require_tools("Xvfb", "xdotool", "xprop", "xwininfo", "import", "curl")
        if wm == "openbox":
            qvdesk.require_tools("openbox")
        self.desk = qvdesk.Desktop(wm=wm, dpi=dpi, screen=screen)
        self.hand = qvdesk.Hand(self.desk)
        self.peer = None
        self.engine = None
        try:
            self.home = self.desk.home
            self.recordings = os.path.join(self.home, "Music", "Quorvin", "Recordings")
            plugins = os.path.join(self.home, ".vst3")
            os.makedirs(plugins, exist_ok=True)
            self.bundle = os.path.join(plugins, "Quorvin.vst3")
            shutil.copytree(bundle_path(), self.bundle, symlinks=True)
            self.peer = Peer()
            self.engine = Engine("--cli", home=self.home, env={"DISPLAY": None})
            self.take = take_samples(take_seconds)
            self.take_path = self.upload(self.take)
        except BaseException:
            self.close()
            raise

    def upload(self, samples, title=TITLE):
        """The stand-in phone's upload of a take (with the pairing the engine gave it); the
        take's WAV in the recordings folder once the engine stored it."""
        reply = request("POST", "/api/v1/engine-clients/register", {"clientId": "desk-test"})
        assert reply.status == 200, reply.status
        identity = qvsandbox.engine_identity(self.home)
        audio = wav_of(samples)
        meta = tf.metadata_for(audio, title=title, durationMs=int(len(samples) * 1000 / RATE), transferMethod="wifi")
        work = tempfile.mkdtemp(prefix="phone-", dir=self.desk.root)
        meta_path = os.path.join(work, "meta.json")
        audio_path = os.path.join(work, "take.wav")
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        with open(audio_path, "wb") as f:
            f.write(audio)
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60"]
        for key, value in qvsandbox.identity_headers(identity).items():
            cmd += ["-H", "%s: %s" % (key, value)]
        cmd += ["-F", "metadata=@%s;type=application/json" % meta_path, "-F", "audio=@%s;type=audio/wav" % audio_path,
                "http://%s:8080/api/v1/takes" % Peer.LAN_ADDR]
        out = self.peer.exec(cmd, stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
        text, _, code = out.rpartition("\n")
        assert code == "200", (code, text)

        def stored():
            if not os.path.isdir(self.recordings):
                return None
            for name in os.listdir(self.recordings):
                path = os.path.join(self.recordings, name)
                if name.endswith(".wav") and os.path.getsize(path) == len(audio):
                    with open(path, "rb") as f:
                        if f.read() == audio:
                            return path
            return None
        return qvdesk.wait_until(stored, 60, "the engine to store the phone's take")

    def picture(self, name):
        """A picture of the whole screen, kept in the build tree for a failed test to show."""
        folder = os.path.join(qvsandbox.build_dir(), "tests", "hosts", "pictures")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "%s-%d.png" % (name, os.getpid()))
        self.desk.screenshot(path)
        return path

    def close(self):
        try:
            self.desk.close()
        finally:
            qvsandbox.stop_world_processes(os.path.join(self.bundle, HELPER_EXE)) if hasattr(self, "bundle") else None
            if self.engine is not None:
                self.engine.stop()
            if self.peer is not None:
                self.peer.close()
