"""A Remote Session take whose commit was cut short between placing the WAV file (a hard link of
the resumable partial) and removing the partial, then retried by the singer: through the real
engine, the fake signalling service and the aiortc singer of test_remote_connect."""

import qvsandbox

qvsandbox.enter()

import hashlib
import json
import os
import unittest
import uuid

import takefixtures as tf
import test_remote_connect as rc


class InterruptedCommit(rc.RemoteConnect):
    def interrupted_commit(self, name, stored):
        """The recordings folder as an engine left it when it stopped after the link: the
        partial and the WAV are one file; the sidecar is in place when the take was stored."""
        wav = os.path.join(os.environ["HOME"], name + ".source.wav")
        audio = tf.sox_wav(wav, seconds=0.5)
        meta = tf.metadata_for(audio, title=name)
        partial = os.path.join(self.recordings, hashlib.sha256(
            (rc.RESUME_KEY + meta["takeId"] + meta["sha256"]).encode()).hexdigest() + ".remote-resume.tmp")
        with open(partial, "wb") as f:
            f.write(audio)
        os.chmod(partial, 0o600)
        stored_wav = os.path.join(self.recordings, "2025-01-01_10-00-00_%s_48000Hz_16bit_mono_%s.wav"
                                  % (name, uuid.uuid4()))
        os.link(partial, stored_wav)
        sidecar = stored_wav[:-4] + ".json"
        if stored:
            with open(sidecar, "w", encoding="utf-8") as f:
                f.write(tf.sidecar_text(meta))
        return audio, meta, partial, stored_wav, sidecar

    def retry(self, meta, size):
        self.singer.say({"type": "take_start", "metadata": meta})
        self.assertEqual(size, self.singer.expect("take_ack")["offset"], "the partial already holds the take")
        self.singer.say({"type": "take_finish"})
        self.assertEqual(meta["takeId"], self.singer.expect("take_complete")["takeId"])

    def test_retry_after_an_interrupted_commit(self):
        self.connect_singer("Ana")

        # Stored before the stop: the retry ends as already received, nothing is added.
        audio, meta, partial, stored_wav, sidecar = self.interrupted_commit("Stored", stored=True)
        with open(sidecar, encoding="utf-8") as f:
            before = f.read()
        self.retry(meta, len(audio))
        self.assertFalse(os.path.exists(partial))
        with open(stored_wav, "rb") as f:
            self.assertEqual(audio, f.read())
        with open(sidecar, encoding="utf-8") as f:
            self.assertEqual(before, f.read())
        self.assertEqual(1, len([n for n in os.listdir(self.recordings) if "_Stored_" in n and n.endswith(".wav")]))

        # Placed but never stored (no sidecar): the stray WAV goes and the take is stored anew.
        audio, meta, partial, stray_wav, _ = self.interrupted_commit("Placed", stored=False)
        self.retry(meta, len(audio))
        self.assertFalse(os.path.lexists(stray_wav))
        [wav] = [n for n in os.listdir(self.recordings) if "_Placed_" in n and n.endswith(".wav")]
        with open(os.path.join(self.recordings, wav), "rb") as f:
            self.assertEqual(audio, f.read())
        with open(os.path.join(self.recordings, wav[:-4] + ".json"), encoding="utf-8") as f:
            sidecar = json.load(f)
        self.assertEqual((meta["takeId"], "remote_p2p"), (sidecar["takeId"], sidecar["transferMethod"]))
        self.assertEqual([], [n for n in os.listdir(self.recordings) if ".tmp" in n])


def load_tests(loader, tests, pattern):
    return unittest.TestSuite([InterruptedCommit("test_retry_after_an_interrupted_commit")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
