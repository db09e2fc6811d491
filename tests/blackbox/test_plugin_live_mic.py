"""The real plug-in bundle in our VST3 host (plugin-runner) next to the real engine: a
stand-in phone streams Live Mic audio over QVLP, the engine writes the ring, and the
plug-in plays it; and the plug-in's cue blocks in the ring folder over instance lifetimes.

Each class runs in a sandbox of its own: private network and mount namespaces, loopback and
a veth pair to the phone's namespace, fresh /run/user/<uid> and /dev/shm holding the ring
folder. A class's engine, and any engine its runners launched, never meets the next class.
"""

import qvsandbox

qvsandbox.enter(world_per_class=True)

import json
import math
import os
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import numpy as np

from qvlive import (EngineWithRing, Phone, filesystem_type, int16_payload, live_status, qvlp_v1, register_lease,
                    remove_runtime_folder, ring_folder, runtime_folder)
from qvsandbox import request, wait_until

STOP = "/api/v1/live/stop-session"
CUE_BYTES = 1051696


def runner_binary():
    return os.path.join(qvsandbox.build_dir(), "tests", "host", "plugin-runner")


def bundled_engine():
    """The engine inside the built bundle: the one a runner's plug-in launches."""
    return os.path.join(qvsandbox.build_dir(), "plugin", "VST3", "Quorvin.vst3", "Contents", "Helpers",
                        "Quorvin Engine.app", "Contents", "MacOS", "Quorvin Engine")


class Runner:
    """One plugin-runner process; its JSON lines are collected on a thread."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([runner_binary()] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_event("ready", 60)

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def wait_event(self, name, timeout=60):
        return wait_until(lambda: next((e for e in self.snapshot() if e["event"] == name), None), timeout,
                          "runner event " + name)

    def finish(self, timeout=120):
        self.wait_event("done", timeout)
        self.proc.stdin.close()
        self.proc.wait(30)
        self.reader.join(10)

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            self.proc.stdin.close()
            self.proc.wait(30)
        self.reader.join(10)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)


class Streamer:
    """A phone session streaming a 1 kHz sine in real time until stopped."""

    def __init__(self, phone, mode="balanced", amplitude=0.5, hz=1000.0):
        self.phone = phone
        status, text = phone.start(latencyMode=mode, bitDepth=16)
        assert status == 200, text
        self.doc = json.loads(text)
        self.frames = 48 * self.doc["packetDurationMs"]
        self.amplitude = amplitude
        self.hz = hz
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        # Heartbeats go through curl; on their own thread they never hold up the packets.
        self.beats = threading.Thread(target=self._beat, daemon=True)
        self.beats.start()

    def _beat(self):
        while self.running:
            for _ in range(20):
                if not self.running:
                    return
                time.sleep(0.1)
            self.phone.heartbeat()

    def _run(self):
        seq = 0
        frame = 0
        period = self.frames / 48000.0
        start = time.monotonic()
        while self.running:
            t = (np.arange(frame, frame + self.frames) / 48000.0)
            values = np.round(self.amplitude * 32767 * np.sin(2 * math.pi * self.hz * t)).astype(int).tolist()
            seq += 1
            self.phone.send(qvlp_v1(self.phone.token, seq, int16_payload(values)))
            frame += self.frames
            delay = start + seq * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def stop(self):
        self.running = False
        self.thread.join(10)
        self.beats.join(10)
        self.phone.stop()


def read_stereo(path):
    data = np.fromfile(path, dtype=np.float32)
    return data.reshape(-1, 2)


class LiveMicWorld(EngineWithRing, unittest.TestCase):
    """The engine in terminal mode with a phone beside it; tests play the ring through runners."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="runner-")

    def setUp(self):
        self.assertEqual(200, register_lease().status)
        self.phone = Phone(self.peer)
        self.streamer = None

    def tearDown(self):
        if self.streamer:
            self.streamer.stop()
        self.phone.close()
        request("POST", STOP, b"")

    def path(self, name):
        return os.path.join(self.work, self._testMethodName + "-" + name)

    def play(self, settings, seconds=3.0, rate=44100, block=512, input="silence", extra=()):
        out, inp = self.path("out.f32"), self.path("in.f32")
        runner = Runner("--rate=%d" % rate, "--block=%d" % block, "--seconds=%g" % seconds, "--realtime",
                        "--settings=" + settings, "--input=" + input, "--out=" + out, "--in=" + inp, *extra)
        status = wait_until(lambda: (lambda s: s if s["pluginReadActive"] else None)(live_status()), 30,
                            "the plug-in to read") if "liveMicMonitor=\"1\"" in settings else live_status()
        runner.finish()
        return read_stereo(out), read_stereo(inp), status


class PluginPlaysLiveMic(LiveMicWorld):
    def test_monitor_plays_the_phone_sine_at_the_host_rate(self):
        # The stable profile's 180 ms jitter target keeps a loaded test machine's scheduling
        # out of the figures; the fill control itself is tested in-process.
        self.streamer = Streamer(self.phone, mode="stable")
        out, _, status = self.play('liveMicMonitor="1" liveMicGainDb="0"', seconds=4.0)
        self.assertTrue(status["pluginReadActive"])
        self.assertGreater(status["framesRead"], 0)
        left = out[:, 0]
        self.assertTrue(np.array_equal(out[:, 0], out[:, 1]))
        audible = np.flatnonzero(np.abs(left) > 1e-4)
        self.assertGreater(len(audible), 0, "no Live Mic audio reached the output")
        onset = audible[0]
        # The fade-in: 50 ms (2205 samples) from silence to full level.
        self.assertLess(float(np.max(np.abs(left[onset:onset + 220]))), 0.06)
        self.assertGreater(float(np.max(np.abs(left[onset + 2205:onset + 2646]))), 0.49)
        # The longest run of 10 ms windows that each hold the full sine, from the end of the fade.
        body = left[onset + 2205:]
        windows = body[: len(body) // 441 * 441].reshape(-1, 441)
        rms = np.sqrt(np.mean(windows ** 2, axis=1))
        good = (rms > 0.33) & (rms < 0.38)
        best, run, best_end = 0, 0, 0
        for i, ok in enumerate(good):
            run = run + 1 if ok else 0
            if run > best:
                best, best_end = run, i + 1
        self.assertGreaterEqual(best, 100, "no second of uninterrupted sine: %s" % np.round(rms, 2).tolist())
        steady = windows[best_end - 100:best_end].reshape(-1)
        crossings = np.count_nonzero(np.signbit(steady[1:]) != np.signbit(steady[:-1]))
        self.assertAlmostEqual(crossings / 2.0, 1000.0, delta=3.0)
        self.assertAlmostEqual(float(np.max(np.abs(steady))), 0.5, delta=0.01)
        header = self.ring.header()
        self.assertEqual(512, header["hostBlockSize"])
        self.assertEqual(44100, header["hostSampleRate"])
        self.assertGreater(header["lastReadMs"], 0)
        # The two met in memory, in the user's runtime folder.
        self.assertEqual("/run/user/%d/quorvin/LiveMicRingBuffer" % os.getuid(), self.ring.path)
        self.assertEqual("tmpfs", filesystem_type(self.ring.path))

    def test_an_offline_stretch_adds_nothing_and_real_time_fades_back_in(self):
        # Blocks 200 to 399 rendered offline, as a bounce runs: as fast as the host can.
        self.streamer = Streamer(self.phone, mode="stable")
        first, count, block = 200, 200, 512
        out, _, status = self.play('liveMicMonitor="1" liveMicGainDb="0"', seconds=7.0, block=block,
                                   extra=("--offline=%d:%d" % (first, count),))
        self.assertTrue(status["pluginReadActive"])
        left = out[:, 0]
        before = left[:first * block]
        offline = left[first * block:(first + count) * block]
        after = left[(first + count) * block:]
        self.assertAlmostEqual(float(np.max(np.abs(before[-22050:]))), 0.5, delta=0.012, msg="playing before")
        self.assertEqual(0, np.count_nonzero(offline), "the monitor added to an offline block")
        # Back in real time: from silence, over the 50 ms fade, then the sine at full level,
        # with no burst of what the ring held before the bounce.
        self.assertLess(float(np.max(np.abs(after[:220]))), 0.06)
        audible = np.flatnonzero(np.abs(after) > 1e-4)
        self.assertGreater(len(audible), 0, "no Live Mic audio after the offline stretch")
        onset = audible[0]
        self.assertLess(float(np.max(np.abs(after[onset:onset + 220]))), 0.06)
        tail = after[onset + 2205:]
        self.assertGreater(len(tail), 22050)
        self.assertAlmostEqual(float(np.max(np.abs(tail))), 0.5, delta=0.012)
        windows = tail[: len(tail) // 441 * 441].reshape(-1, 441)
        rms = np.sqrt(np.mean(windows.astype(np.float64) ** 2, axis=1))
        good = (rms > 0.33) & (rms < 0.38)
        best, run = 0, 0
        for ok in good:
            run = run + 1 if ok else 0
            best = max(best, run)
        self.assertGreaterEqual(best, 100, "no second of uninterrupted sine: %s" % np.round(rms, 2).tolist())

    def test_monitor_off_passes_the_input_bit_for_bit(self):
        self.streamer = Streamer(self.phone)
        before = self.ring.field("framesRead")
        out, inp, _ = self.play('liveMicMonitor="0" liveMicGainDb="0"', seconds=1.5, input="signal")
        self.assertEqual(out.tobytes(), inp.tobytes())
        self.assertEqual(before, self.ring.field("framesRead"))
        self.assertFalse(live_status()["pluginReadActive"])

    def test_mute_and_safe(self):
        self.streamer = Streamer(self.phone)
        for name, settings, level in [
            ("muted", 'liveMicMonitor="1" liveMicGainDb="0" liveMicMuted="1"', 0.0),
            ("safe holds +12 dB at unity", 'liveMicMonitor="1" liveMicGainDb="12" liveMicSafe="1"', 0.5),
            ("+6 dB without Safe", 'liveMicMonitor="1" liveMicGainDb="6" liveMicSafe="0"', 0.5 * 10 ** (6 / 20)),
        ]:
            with self.subTest(name):
                before = self.ring.field("framesRead")
                out, _, status = self.play(settings, seconds=2.0)
                self.assertTrue(status["pluginReadActive"])
                self.assertGreater(self.ring.field("framesRead"), before, "the plug-in reads in every case")
                tail = out[-22050:, 0]
                self.assertAlmostEqual(float(np.max(np.abs(tail))), level, delta=0.012)


class PluginMeetsTheEngineInSharedMemory(LiveMicWorld):
    """Without a runtime folder of the user's the engine and the plug-in both take
    /dev/shm/quorvin-<uid>."""

    @classmethod
    def setUpClass(cls):
        remove_runtime_folder()
        super().setUpClass()

    def test_monitor_plays_the_ring_in_shared_memory(self):
        self.assertEqual("/dev/shm/quorvin-%d/LiveMicRingBuffer" % os.getuid(), self.ring.path)
        self.assertEqual("tmpfs", filesystem_type(self.ring.path))
        self.streamer = Streamer(self.phone, mode="stable")
        out, _, status = self.play('liveMicMonitor="1" liveMicGainDb="0"', seconds=3.0)
        self.assertTrue(status["pluginReadActive"])
        self.assertGreater(self.ring.field("framesRead"), 0)
        self.assertGreater(self.ring.field("lastReadMs"), 0)
        self.assertAlmostEqual(float(np.max(np.abs(out[-22050:, 0]))), 0.5, delta=0.012)
        self.assertFalse(os.path.lexists(runtime_folder()))


class PluginCueBlocks(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        # The runners live past the lifecycle manager's first look and launch the bundled
        # engine, which outlives them: end it here.
        qvsandbox.stop_world_processes(bundled_engine())

    def blocks(self):
        folder = ring_folder()
        if not os.path.isdir(folder):
            return []
        return sorted(n for n in os.listdir(folder) if n.startswith("Cue-"))

    def wait_count(self, count):
        return wait_until(lambda: (lambda b: b if len(b) == count else None)(self.blocks()), 10,
                          "%d cue blocks" % count)

    def test_one_block_per_instance_gone_on_unload_and_stale_ones_removed(self):
        first = Runner("--seconds=0", "--realtime")
        names = self.wait_count(1)
        self.assertRegex(names[0], r"^Cue-[0-9a-f]{32}$")
        folder_stat = os.lstat(ring_folder())
        self.assertEqual(0o700, stat.S_IMODE(folder_stat.st_mode))
        self.assertEqual(("/run/user/%d/quorvin" % os.getuid(), "tmpfs"), (ring_folder(), filesystem_type(ring_folder())))
        path = os.path.join(ring_folder(), names[0])

        def head():
            with open(path, "rb") as f:
                return f.read(8)

        wait_until(lambda: head() == b"QVCU\x01\x00\x00\x00", 10, "the block to be initialised")
        st = os.lstat(path)
        self.assertEqual((0o600, CUE_BYTES), (stat.S_IMODE(st.st_mode), st.st_size))

        second = Runner("--seconds=0", "--realtime")
        self.wait_count(2)
        second.quit()
        self.assertEqual(names, self.blocks(), "an unloaded instance removes its own block only")

        # A host that is killed leaves its block behind; the next instance removes it.
        first.kill()
        self.assertEqual(names, self.blocks())
        third = Runner("--seconds=0", "--realtime")
        remaining = wait_until(lambda: (lambda b: b if len(b) == 1 and b != names else None)(self.blocks()), 10,
                               "the stale block to go and the new one to appear")
        third.quit()
        self.assertEqual([], self.blocks())


if __name__ == "__main__":
    unittest.main(verbosity=2)
