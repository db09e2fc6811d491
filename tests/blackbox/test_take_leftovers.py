"""Temporaries left by an engine that was killed during uploads are removed by the next engine
before it accepts a take; only the engine's own names, only this user's regular files, and never
a resumable Remote Session partial."""

import qvsandbox

qvsandbox.enter()

import hashlib
import json
import os
import signal
import socket
import time
import unittest
import uuid

import takefixtures as tf
from qvsandbox import Engine, request, wait_until

OLD = time.time() - 3600


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(os.environ["HOME"], "Music", "Quorvin", "Recordings")
        os.makedirs(self.folder, exist_ok=True)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)

    def write(self, name, data=b"x" * 1000, mtime=OLD, owner=None):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        if owner is not None:
            os.chown(path, owner, owner)
        os.utime(path, (mtime, mtime))
        return path

    def test_startup_sweep_keeps_what_is_not_its_own(self):
        u = lambda: str(uuid.uuid4())
        hex32 = uuid.uuid4().hex
        hex64 = hashlib.sha256(b"resume").hexdigest()
        removed = [u() + ".audio.tmp", u() + ".audio.tmp.json.tmp", hex32 + ".remote.tmp",
                   hex32 + ".remote.tmp.json.tmp", hex64 + ".remote-resume.tmp.json.tmp"]
        kept = [hex64 + ".remote-resume.tmp", "notes.audio.tmp", u().upper() + ".audio.tmp",
                u() + ".audio.tmp.bak", "x" + hex32 + ".remote.tmp"]
        for name in removed + kept:
            self.write(name)
        foreign = self.write(u() + ".audio.tmp", owner=65534)
        outside = os.path.join(os.environ["HOME"], "outside.bin")
        with open(outside, "wb") as f:
            f.write(b"keep me")
        link = os.path.join(self.folder, u() + ".audio.tmp")
        os.symlink(outside, link)
        folder_named_like_one = os.path.join(self.folder, u() + ".audio.tmp")
        os.mkdir(folder_named_like_one)

        # A commit cut short after its WAV was placed: stored when its sidecar exists, not otherwise.
        audio = tf.simple_wav(frames=500)
        meta = tf.metadata_for(audio, title="Linked")
        stored_wav = self.write("2025-01-01_10-00-00_Linked_48000Hz_16bit_mono_%s.wav" % u(), audio)
        with open(stored_wav[:-4] + ".json", "w") as f:
            f.write(tf.sidecar_text(meta))
        stored_temp = os.path.join(self.folder, u() + ".audio.tmp")
        os.link(stored_wav, stored_temp)
        orphan_wav = self.write("2025-01-01_10-00-01_Orphan_48000Hz_16bit_mono_%s.wav" % u(), audio)
        orphan_temp = os.path.join(self.folder, u() + ".audio.tmp")
        os.link(orphan_wav, orphan_temp)
        for path in (stored_wav, orphan_wav):
            os.utime(path, (OLD, OLD))
        # Where links are missing: a copy renamed into place whose sidecar never appeared, and a
        # copy cut short under its temporary name.
        copied = "2025-01-01_10-00-02_Copied_48000Hz_16bit_mono_%s" % u()
        copied_wav = self.write(copied + ".wav", audio)
        copied_temp = self.write(copied + ".json.tmp", tf.sidecar_text(meta).encode())
        half_copy = self.write("2025-01-01_10-00-03_Half_48000Hz_16bit_mono_%s.wav.tmp" % u(), audio[:100])

        with Engine("--cli") as engine:
            engine.wait_for_log("upload temporaries")
            names = set(os.listdir(self.folder))
            for name in removed:
                self.assertNotIn(name, names)
            for path in (stored_temp, orphan_temp, orphan_wav, copied_wav, copied_temp, half_copy):
                self.assertFalse(os.path.lexists(path), path)
            for name in kept:
                self.assertIn(name, names)
            for path in (foreign, link, folder_named_like_one, stored_wav, stored_wav[:-4] + ".json"):
                self.assertTrue(os.path.lexists(path), path)
            self.assertEqual(b"keep me", open(outside, "rb").read())
            self.assertEqual(meta["sha256"], tf.digest_of(stored_wav))
            self.assertIn("Removed 9 upload temporaries", engine.output())

    def test_killed_during_uploads_then_restarted(self):
        takes = []
        for i in range(4):
            audio = tf.simple_wav(channels=2, frames=300000 + i * 1000)  # about 1.2 MB each
            takes.append((tf.metadata_for(audio, title="Killed %d" % i, channels=2), audio))

        engine = Engine("--cli")
        try:
            identity = qvsandbox.engine_identity()
            self.assertEqual(200, request("POST", "/api/v1/engine-clients/register", {"clientId": "k"}).status)
            socks = []
            for meta, audio in takes:
                body = tf.take_body(meta, audio)
                sock = socket.create_connection(("127.0.0.1", 8080), timeout=10)
                sock.sendall(tf.upload_head(identity, len(body)) + body[:len(body) // 2])
                socks.append(sock)
            wait_until(lambda: len([n for n in os.listdir(self.folder) if n.endswith(".audio.tmp")]) == 4, 10,
                       "four uploads in flight")
            engine.proc.send_signal(signal.SIGKILL)
            engine.proc.wait(10)
            for sock in socks:
                sock.close()
        finally:
            engine.stop()
        self.assertEqual(4, len([n for n in os.listdir(self.folder) if n.endswith(".audio.tmp")]))

        with Engine("--cli") as engine:
            engine.wait_for_log("Removed 4 upload temporaries")
            self.assertEqual([], [n for n in os.listdir(self.folder) if ".tmp" in n])
            self.assertEqual(200, request("POST", "/api/v1/engine-clients/register", {"clientId": "k"}).status)
            identity = qvsandbox.engine_identity()
            for meta, audio in takes:
                body = tf.take_body(meta, audio)
                with socket.create_connection(("127.0.0.1", 8080), timeout=10) as sock:
                    sock.sendall(tf.upload_head(identity, len(body)) + body)
                    status, _, reply = tf.read_reply(sock, timeout=30)
                self.assertEqual((200, "received"), (status, json.loads(reply)["message"]))
        sidecars = [n for n in os.listdir(self.folder) if n.endswith(".json")]
        self.assertEqual(4, len(sidecars))
        for name in sidecars:
            with open(os.path.join(self.folder, name), encoding="utf-8") as f:
                stored = json.load(f)
            self.assertEqual(stored["sha256"], tf.digest_of(os.path.join(self.folder, name[:-5] + ".wav")))
        self.assertEqual([], [n for n in os.listdir(self.folder) if ".tmp" in n])


if __name__ == "__main__":
    unittest.main(verbosity=2)
