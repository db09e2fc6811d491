"""The engine killed (SIGKILL) at random points of uploads: no sidecar ever stands without its
complete WAV file, no final name holds a part of one, and once the next engine has started no
WAV stands without its sidecar and no temporary is left. The same on a file system without
hard links (exFAT through FUSE, on a loop device of the test's own), where the audio is
copied into place."""

import qvsandbox

qvsandbox.enter()

import json
import os
import random
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import takefixtures as tf
from qvsandbox import Engine, request

class KilledMidUpload(unittest.TestCase):
    ROUNDS = 20
    FRAMES = 400000  # stereo 16-bit: about 1.6 MB, and up to a quarter more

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

    def check_folder(self, known, committed_only=False):
        self.assertEqual([], tf.folder_faults(self.folder, known, committed_only))

    def uncommitted(self):
        """Names the kill left under a take's name or beside one: a WAV without its sidecar, a copy
        being made."""
        names = set(os.listdir(self.folder))
        return [n for n in names if (n.endswith(".wav") and n[:-4] + ".json" not in names) or n.endswith(".wav.tmp")]

    def test_kill_at_random_points(self):
        rng = random.Random(int(os.environ.get("QV_KILL_SEED", "4")))
        takes = []
        for i in range(self.ROUNDS):
            audio = tf.simple_wav(channels=2, frames=self.FRAMES + rng.randrange(self.FRAMES // 4))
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

        cut_commits = 0
        for i in range(1, self.ROUNDS):
            engine, identity = self.start_engine()
            # Served, so this start's sweep has run: what the last kill left is gone or whole.
            self.check_folder(known, committed_only=True)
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
            cut_commits += bool(self.uncommitted())
        print("%d of %d kills cut a commit after its WAV was begun" % (cut_commits, self.ROUNDS - 1), flush=True)

        # After the last restart every take goes in, each stored exactly once.
        engine, identity = self.start_engine()
        self.check_folder(known, committed_only=True)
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


class KilledMidUploadWithoutLinks(KilledMidUpload):
    """The recordings folder on exFAT, which has no hard links: every commit copies the audio,
    for a few milliseconds per megabyte, so larger takes give the kills more of it to cut."""

    FRAMES = 1000000  # about 4 MB

    def setUp(self):
        super().setUp()
        os.makedirs(self.folder)
        work = tempfile.mkdtemp(prefix="exfat-")
        image = os.path.join(work, "recordings.img")
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        subprocess.run(["mkfs.exfat", image], check=True, stdout=subprocess.DEVNULL)
        # The FUSE driver wants a block device.
        device = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                                text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", device])
        subprocess.run(["mount.exfat-fuse", device, self.folder], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["umount", "--lazy", self.folder])
        probe = os.path.join(self.folder, "probe")
        open(probe, "wb").close()
        with self.assertRaises(OSError, msg="the folder has hard links"):
            os.link(probe, probe + "-link")
        os.unlink(probe)


if __name__ == "__main__":
    unittest.main()
