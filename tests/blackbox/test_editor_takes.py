"""A take's whole road from the phone to the Takes page: the phone on the LAN uploads a take
with the pairing it holds, and the plug-in's editor (in-process, with a thread playing the
host's audio callback) lists it, loads it by itself, draws its waveform and plays it. With QV_SCREENSHOT_DIR set the program also writes the
page while the take plays (takes-playing-<light|dark>.png); --only=WORD is accepted for
scripts/screenshots."""

import qvsandbox

qvsandbox.enter()

import json
import math
import os
import struct
import subprocess
import tempfile
import unittest

import gtestrun
import takefixtures as tf
from qvsandbox import Engine, Peer, request

TITLE = "Road Take"
RATE = 48000


def phrase_wav(seconds=3):
    """A 16-bit mono 440 Hz line that swells and fades."""
    frames = []
    for i in range(RATE * seconds):
        t = i / RATE
        level = abs(math.sin(math.pi * t / 1.5))
        frames.append(int(0.7 * level * 32767 * math.sin(2 * math.pi * 440 * t)))
    return tf.wav_bytes([tf.fmt_chunk(1, 1, RATE, 16), (b"data", struct.pack("<%dh" % len(frames), *frames))])


def program():
    return os.path.join(qvsandbox.build_dir(), "tests", "plugin", "editor", "plugin_editor_takes_e2e")


class EditorTakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def upload_from_phone(self):
        identity = qvsandbox.engine_identity()
        audio = phrase_wav()
        meta = tf.metadata_for(audio, title=TITLE, durationMs=3000, transferMethod="wifi")
        work = tempfile.mkdtemp(prefix="phone-", dir=os.environ["HOME"])
        meta_path = os.path.join(work, "meta.json")
        audio_path = os.path.join(work, "take.wav")
        with open(meta_path, "w") as f:
            json.dump(meta, f)
        with open(audio_path, "wb") as f:
            f.write(audio)
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "30"]
        for key, value in qvsandbox.identity_headers(identity).items():
            cmd += ["-H", "%s: %s" % (key, value)]
        cmd += ["-F", "metadata=@%s;type=application/json" % meta_path, "-F", "audio=@%s;type=audio/wav" % audio_path,
                "http://%s:8080/api/v1/takes" % Peer.LAN_ADDR]
        out = self.peer.exec(cmd, stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
        text, _, code = out.rpartition("\n")
        return int(code), text

    def test_phone_take_reaches_the_takes_page(self):
        # A plug-in lease, as the DAW's instance holds, lets the phone's upload in.
        self.assertEqual(200, request("POST", "/api/v1/engine-clients/register", {"clientId": "daw"}).status)
        status, text = self.upload_from_phone()
        self.assertEqual(200, status, text)
        self.assertTrue(json.loads(text)["ok"], text)
        env = dict(os.environ, QV_EXPECT_TITLE=TITLE)
        shots = os.environ.get("QV_SCREENSHOT_DIR")
        if shots:
            env["QV_SCREENSHOT_DIR"] = shots
        gtestrun.assert_passed(self, [program()], env, expected=1)


if __name__ == "__main__":
    import sys

    # --only=WORD (as scripts/screenshots passes it): the road is one test, which also
    # writes the Takes page's pictures when QV_SCREENSHOT_DIR is set.
    sys.argv = [a for a in sys.argv if not a.startswith("--only=")]
    unittest.main()
