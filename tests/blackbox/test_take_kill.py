"""The engine killed (SIGKILL) at random points of uploads: after a restart every stored file
is whole, and no sidecar stands without its complete WAV file."""

import qvsandbox

qvsandbox.enter()

import hashlib
import json
import os
import random
import signal
import socket
import threading
import time
import unittest

import takefixtures as tf
from qvsandbox import Engine, request

ROUNDS = 20


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class KilledMidUpload(unittest.TestCase):
    def setUp(self):
        home = os.environ["HOME"]
        self.folder = os.path.join(home, "Music", "Quorvin", "Recordings")

    def start_engine(self):
        engine = Engine("--cli")
        identity = qvsandbox.engine_identity()
        self.assertEqual(200, request("POST", "/api/v1/engine-clients/register", {"clientId": "kill"}).status)
        return engine, identity

    def upload(self, identity, body, result):
        try:
            sock = socket.create_connection(("127.0.0.1", 8080), timeout=30)
            sock.sendall(tf.upload_head(identity, len(body)))
            sock.sendall(body)
            result.append(tf.read_reply(sock, timeout=30)[0])
            sock.close()
        except (OSError, AssertionError) as e:
            result.append(e)

    def check_folder(self, known):
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if name.endswith(".wav"):
                self.assertIn(digest_of(path), known, "a WAV under its final name is not a whole take: " + name)
            elif name.endswith(".json"):
                with open(path, encoding="utf-8") as f:
                    meta = json.load(f)
                wav = path[:-5] + ".wav"
                self.assertTrue(os.path.exists(wav), "sidecar without its WAV file: " + name)
                self.assertEqual(meta["sha256"], digest_of(wav), name)
                self.assertEqual(meta["sizeBytes"], os.path.getsize(wav), name)
            else:
                self.assertIn(".tmp", name, "unexpected file " + name)

    def test_kill_at_random_points(self):
        rng = random.Random(int(os.environ.get("QV_KILL_SEED", "4")))
        takes = []
        for i in range(ROUNDS):
            audio = tf.simple_wav(channels=2, frames=400000 + rng.randrange(100000))  # about 1.6 MB
            takes.append((tf.metadata_for(audio, title="Kill %d" % i, channels=2), audio))
        known = {meta["sha256"] for meta, _ in takes}

        # How long one upload takes here, so the kills spread over receiving and committing.
        engine, identity = self.start_engine()
        result = []
        started = time.monotonic()
        self.upload(identity, tf.take_body(*takes[0]), result)
        span = max(time.monotonic() - started, 0.01)
        self.assertEqual([200], result)
        engine.stop()

        for i in range(1, ROUNDS):
            engine, identity = self.start_engine()
            body = tf.take_body(*takes[i])
            result = []
            sender = threading.Thread(target=self.upload, args=(identity, body, result))
            sender.start()
            time.sleep(rng.uniform(0, span * 1.5))
            engine.proc.send_signal(signal.SIGKILL)
            engine.proc.wait(10)
            sender.join(40)
            engine.stop()
            self.check_folder(known)

        # After the last restart every take goes in, each stored exactly once.
        engine, identity = self.start_engine()
        try:
            for meta, audio in takes:
                result = []
                self.upload(identity, tf.take_body(meta, audio), result)
                self.assertEqual([200], result, meta["title"])
        finally:
            engine.stop()
        self.check_folder(known)
        ids = []
        for name in os.listdir(self.folder):
            if name.endswith(".json"):
                with open(os.path.join(self.folder, name), encoding="utf-8") as f:
                    ids.append(json.load(f)["takeId"])
        self.assertEqual(sorted(meta["takeId"] for meta, _ in takes), sorted(ids))


if __name__ == "__main__":
    unittest.main()
