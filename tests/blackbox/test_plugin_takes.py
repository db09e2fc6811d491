"""Takes stored by the real engine, as the phone uploads them, reaching the plug-in:
the take library lists them newest first with their sidecar fields, and Quorvin.vst3 in
our host loads the newest by itself, keeps a restored take, picks up a take stored while
it runs and plays the loaded take in time with the host timeline."""

import qvsandbox

qvsandbox.enter()

import calendar
import json
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

import gtestrun
import takefixtures as tf
from qvsandbox import Engine, request

RATE = 48000
SECONDS = 20


def level_wav(level):
    """A 16-bit mono WAV of SECONDS holding one constant level."""
    value = int(round(level * 32767))
    data = struct.pack("<h", value) * (RATE * SECONDS)
    return tf.wav_bytes([tf.fmt_chunk(1, 1, RATE, 16), (b"data", data)])


class PluginTakes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine("--cli")
        home = os.environ["HOME"]
        cls.identity = qvsandbox.engine_identity(home)
        cls.folder = os.path.join(home, "Music", "Quorvin", "Recordings")
        cls.later = tempfile.mkdtemp(prefix="later-", dir=home)
        cls.work = tempfile.mkdtemp(prefix="plan-", dir=home)
        cls.stored = []
        for i, (title, level) in enumerate([("Oldest", 0.1), ("Middle", 0.2), ("Newest", 0.3), ("Later", 0.4)]):
            # Stored names begin with the local time in seconds: one take per second keeps their order.
            if i:
                second = int(time.time())
                qvsandbox.wait_until(lambda: int(time.time()) != second, 3, "the next second")
            cls.stored.append(cls.upload(title, level, i))
        # The last take waits outside the folder until a test puts it in place.
        later = cls.stored.pop()
        for key in ("wav", "sidecar"):
            moved = os.path.join(cls.later, os.path.basename(later[key]))
            shutil.move(later[key], moved)
            later[key] = moved
        cls.later_take = later

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    @classmethod
    def upload(cls, title, level, index):
        audio = level_wav(level)
        created = "2026-02-0%dT10:00:00.250+01:00" % (index + 1)
        timing = {"alignment": "measured", "partStartSample": 0,
                  "anchors": [[0, RATE * 2, RATE, 0, 0, True, index], [100, RATE * 3, 7999, 0, 0, True, 0]]}
        meta = tf.metadata_for(audio, title=title, durationMs=SECONDS * 1000, createdAt=created, musicTiming=timing)
        body = tf.take_body(meta, audio)
        assert request("POST", "/api/v1/engine-clients/register", {"clientId": "test-daw"}).status == 200
        sock = socket.create_connection(("127.0.0.1", 8080), timeout=30)
        try:
            sock.sendall(tf.upload_head(cls.identity, len(body)) + body)
            status, _, reply = tf.read_reply(sock, timeout=30)
        finally:
            sock.close()
        reply = json.loads(reply.decode())
        assert status == 200 and reply["ok"], reply
        wav = reply["savedPath"]
        stamp = calendar.timegm(time.strptime("2026-02-0%dT09:00:00" % (index + 1), "%Y-%m-%dT%H:%M:%S"))
        return dict(meta, savedPath=wav, wav=wav, sidecar=wav[:-len(".wav")] + ".json", level=level,
                    createdAtMs=stamp * 1000 + 250, anchorCount=1)

    def run_program(self, path, env_name, plan):
        plan_path = os.path.join(self.work, env_name + ".json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        env = dict(os.environ, **{env_name: plan_path})
        gtestrun.assert_passed(self, [path], env)

    def test_library_lists_the_stored_takes(self):
        takes = list(reversed(self.stored))
        self.run_program(os.path.join(qvsandbox.build_dir(), "tests", "plugin", "plugin_core_stored_takes"),
                         "QV_STORED_TAKES", {"folder": self.folder, "takes": takes})

    def test_hosted_plugin_loads_and_plays_them(self):
        takes = list(reversed(self.stored))
        self.run_program(os.path.join(qvsandbox.build_dir(), "tests", "host", "plugin_host_take_tests"),
                         "QV_HOSTED_TAKES", {"folder": self.folder, "takes": takes, "later": self.later_take})
        # The hosted test put the later take in place and deleted its WAV file again.
        self.assertEqual(sorted(os.path.basename(t["sidecar"]) for t in self.stored)
                         + [os.path.basename(self.later_take["sidecar"])],
                         sorted(n for n in os.listdir(self.folder) if n.endswith(".json")))


if __name__ == "__main__":
    unittest.main()
