"""The music-cue sender reading QVCU cue blocks that this test writes as a plug-in instance does.

The blocks are written with mmap to the exact byte layout; the sender runs in the
qv_cue_probe program, which prints every call of the send function (message and RTP
packet). Everything happens in the sandbox's own ring folder (qvlive.ring_folder(): under
the private /run/user/<uid>).
"""

import qvsandbox

qvsandbox.enter()

import ctypes
import json
import math
import mmap
import os
import shutil
import struct
import subprocess
import threading
import time
import unittest
import uuid

import numpy as np

from qvlive import ring_folder

FILE_BYTES = 1051696
HEADER_BYTES = 48
SLOT_BYTES = 16432
SLOT_COUNT = 64
MAX_FRAMES = 2048
SLOT_HEAD = struct.Struct("<qdddQiBB2x")  # songSamples ppq bpm sampleRate generation frames isPlaying positionValid
HEADER = struct.Struct("<4sIQQQQB3xf")    # magic version readIndex writeIndex droppedBlocks enableStampMs active gain
assert SLOT_HEAD.size == 48 and HEADER.size == HEADER_BYTES
assert HEADER_BYTES + SLOT_COUNT * SLOT_BYTES == FILE_BYTES

SSRC = 0x51564355
NTP_ERA = 2208988800
SOURCE = "Plugin input (pre-return)"
WAIT = 30.0


def folder():
    return ring_folder()


def fresh_folder(mode=0o700):
    path = folder()
    if os.path.islink(path):
        os.unlink(path)
    elif os.path.exists(path):
        shutil.rmtree(path)
    os.mkdir(path)
    os.chmod(path, mode)
    return path


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.002)
    raise AssertionError("timed out waiting for " + what)


class CueBlock:
    """A cue block file initialised and filled the way the plug-in's tap and audio thread do."""

    def __init__(self, directory=None, name=None, stamp=1000, active=True, gain=1.0, size=FILE_BYTES):
        self.path = os.path.join(directory or folder(), name or "Cue-" + uuid.uuid4().hex)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        os.ftruncate(fd, size)
        self.mm = mmap.mmap(fd, size)
        os.close(fd)
        self.q = memoryview(self.mm)[8:40].cast("Q")  # readIndex writeIndex droppedBlocks enableStampMs
        struct.pack_into("<f", self.mm, 44, 1.0)
        for k in range(SLOT_COUNT):
            SLOT_HEAD.pack_into(self.mm, HEADER_BYTES + k * SLOT_BYTES, -1, 0.0, 120.0, 48000.0, 0, 0, 0, 0)
        self.q[3] = stamp
        self.set_gain(gain)
        self.mm[40] = 1 if active else 0
        self.mm[0:8] = b"QVCU" + struct.pack("<I", 1)  # magic and version last, one 8-byte store
        self.phase = [0.0, 0.0]

    @property
    def read_index(self):
        return self.q[0]

    @property
    def write_index(self):
        return self.q[1]

    def set_active(self, value):
        self.mm[40] = value

    def set_gain(self, gain):
        struct.pack_into("<f", self.mm, 44, gain)

    def set_dropped(self, count):
        self.q[2] = count

    def write_slot(self, samples, song=-1, ppq=0.0, bpm=120.0, rate=44100.0, generation=1, playing=True,
                   position_valid=True, frames=None):
        """One slot; waits while 64 are pending, as the audio thread would drop instead."""
        wait_until(lambda: self.write_index - self.read_index < SLOT_COUNT, "a free slot")
        k = self.write_index
        base = HEADER_BYTES + (k % SLOT_COUNT) * SLOT_BYTES
        data = np.ascontiguousarray(samples, dtype="<f4").reshape(-1)
        assert data.size <= MAX_FRAMES * 2
        SLOT_HEAD.pack_into(self.mm, base, song, ppq, bpm, rate, generation,
                            data.size // 2 if frames is None else frames, int(playing), int(position_valid))
        self.mm[base + 48:base + 48 + data.size * 4] = data.tobytes()
        self.q[1] = k + 1  # publishes the slot

    def sine(self, frames, rate, freqs, amplitude):
        """The next frames of a continuous two-channel sine (left freqs[0], right freqs[1])."""
        out = np.empty((frames, 2), dtype=np.float64)
        n = np.arange(frames)
        for ch in range(2):
            step = 2 * math.pi * freqs[ch] / rate
            out[:, ch] = amplitude * np.sin(self.phase[ch] + step * n)
            self.phase[ch] = (self.phase[ch] + step * frames) % (2 * math.pi)
        return out.astype(np.float32)

    def write_stream(self, total_frames, rate=44100.0, freqs=(1000.0, 1500.0), amplitude=0.5, song=0,
                     generation=1, playing=True, position_valid=True, bpm=120.0, chunks=(512,), ppq=None):
        """A moving timeline: songSamples and ppq advance with every slot while playing."""
        written = 0
        i = 0
        while written < total_frames:
            n = min(chunks[i % len(chunks)], total_frames - written)
            position = song + (written if playing else 0)
            slot_ppq = (position / rate * bpm / 60.0) if ppq is None else ppq
            self.write_slot(self.sine(n, rate, freqs, amplitude), song=position, ppq=slot_ppq, bpm=bpm, rate=rate,
                            generation=generation, playing=playing, position_valid=position_valid)
            written += n
            i += 1

    def fill_backlog(self, count, generation=99):
        for _ in range(count):
            self.write_slot(np.full((MAX_FRAMES, 2), 0.25, dtype=np.float32), song=123456, rate=48000.0,
                            generation=generation)

    def close(self):
        self.q.release()
        self.mm.close()


class Probe:
    """The sender running in qv_cue_probe; collects what its send function received."""

    def __init__(self, fail=False):
        binary = os.path.join(qvsandbox.build_dir(), "tests", "engine", "remote", "engine_cue_probe")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_event(lambda e: e["event"] == "ready")
        if fail:
            self.command("fail")
            self.status()  # the command loop has taken it

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            if event["event"] == "send":
                event["packet"] = bytes.fromhex(event["packet"])
            with self.lock:
                self.events.append(event)

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def wait_event(self, match, timeout=WAIT):
        return wait_until(lambda: next((e for e in self.snapshot() if match(e)), None), "probe event", timeout)

    def sends(self, kind=None):
        return [e for e in self.snapshot() if e["event"] == "send" and (kind is None or e["message"]["type"] == kind)]

    def timings(self):
        return self.sends("cue_timing")

    def wait_timings(self, count, match=lambda e: True):
        return wait_until(lambda: len([e for e in self.timings() if match(e)]) >= count and self.timings(),
                          "%d cue_timing messages" % count)

    def status(self):
        before = len([e for e in self.snapshot() if e["event"] == "status"])
        self.command("status")
        wait_until(lambda: len([e for e in self.snapshot() if e["event"] == "status"]) > before, "status")
        return [e for e in self.snapshot() if e["event"] == "status"][before]["status"]

    def wait_status(self, state):
        return wait_until(lambda: (lambda s: s if s["state"] == state else None)(self.status()), "state " + state)

    def quit(self):
        if self.proc.poll() is None:
            self.command("quit")
            self.proc.stdin.close()
            self.proc.wait(10)
        self.reader.join(10)
        self.proc.stdout.close()
        return self.snapshot()


def opus_library():
    lib = ctypes.CDLL("libopus.so.0")
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                      ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
    return lib


def opus_lookahead():
    """What a 48 kHz stereo OPUS_APPLICATION_AUDIO encoder reports as its lookahead."""
    lib = opus_library()
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(48000, 2, 2049, ctypes.byref(err))
    value = ctypes.c_int32()
    lib.opus_encoder_ctl(ctypes.c_void_p(enc), ctypes.c_int(4027), ctypes.byref(value))  # OPUS_GET_LOOKAHEAD
    lib.opus_encoder_destroy(enc)
    return value.value


def decode(payloads):
    """Decodes Opus packets to interleaved 48 kHz stereo, shape (frames, 2)."""
    lib = opus_library()
    err = ctypes.c_int()
    dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))
    assert err.value == 0
    out = (ctypes.c_float * (5760 * 2))()
    chunks = []
    try:
        for payload in payloads:
            n = lib.opus_decode_float(dec, payload, len(payload), out, 5760, 0)
            assert n == 960, n
            chunks.append(np.frombuffer(out, dtype=np.float32, count=n * 2).copy())
    finally:
        lib.opus_decoder_destroy(dec)
    return np.concatenate(chunks).reshape(-1, 2)


def tone(signal, rate=48000):
    """(frequency in Hz, amplitude) of a pure tone: windowed FFT peak, refined by interpolation."""
    n = len(signal)
    window = np.hanning(n)
    spectrum = np.abs(np.fft.rfft(signal * window, 8 * n))
    k = int(np.argmax(spectrum))
    a, b, c = np.log(spectrum[k - 1:k + 2])
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    frequency = (k + offset) * rate / (8 * n)
    amplitude = math.sqrt(2.0) * float(np.sqrt(np.mean(signal ** 2)))
    return frequency, amplitude


def rtp(packet):
    """The fields of one packet as this sender writes them."""
    head = struct.unpack(">BBHII", packet[:12])
    ext = packet[12:28]
    return {"b0": head[0], "b1": head[1], "seq": head[2], "ts": head[3], "ssrc": head[4],
            "ext_profile": ext[0:2], "ext_words": struct.unpack(">H", ext[2:4])[0], "ext_id_len": ext[4],
            "ntp": struct.unpack(">II", ext[5:13]), "ext_pad": ext[13:16], "payload": packet[28:]}


class CueStream(unittest.TestCase):
    def setUp(self):
        fresh_folder()

    def test_sine_at_44100_arrives_as_48k_opus_with_cue_timing(self):
        block = CueBlock(stamp=1_700_000_000_000, gain=0.5)
        block.set_dropped(3)
        block.fill_backlog(5)
        started_ms = int(time.time() * 1000)
        probe = Probe()
        try:
            wait_until(lambda: block.read_index == 5, "the backlog to be skipped")
            song0 = 441000
            # 1.6 s in slots of varied sizes, as hosts with odd block sizes give them.
            block.write_stream(70560, rate=44100.0, freqs=(1000.0, 1500.0), amplitude=0.8, song=song0,
                               chunks=(512, 441, 2048, 1000, 64, 1500, 7))
            timings = probe.wait_timings(72)[:72]
            # The sender publishes its status after each send returns: a look between the two
            # finds the packet before, so the status is waited for until it follows the sends.
            status = wait_until(lambda: (lambda s: s if s["state"] == "streaming" and s["rtpTimestamp"] >= 960 * 71
                                         else None)(probe.status()), "the status to follow the sends")
        finally:
            events = probe.quit()
            block.close()

        self.assertEqual([], [e for e in events if e["event"] == "send" and e["message"]["type"] != "cue_timing"],
                         "a followed active block is never announced idle")
        self.assertTrue(all(e["ok"] for e in timings))
        lookahead = opus_lookahead()
        self.assertGreater(lookahead, 0)
        first_capture = timings[0]["message"]["captureTimeMs"]
        self.assertLessEqual(started_ms, first_capture)
        for i, event in enumerate(timings):
            message, fields = event["message"], rtp(event["packet"])
            with self.subTest(packet=i):
                song = song0 + 882 * i
                self.assertEqual({"type": "cue_timing", "rtpTimestamp": 960 * i, "captureTimeMs": first_capture + 20 * i,
                                  "generation": 1, "songSamples": song, "hostSampleRate": 44100.0,
                                  "ppq": message["ppq"], "bpm": 120.0, "isPlaying": True, "positionValid": True,
                                  "encoderDelayFrames": lookahead}, message)
                self.assertAlmostEqual(song / 44100.0 * 2.0, message["ppq"], places=9)
                self.assertEqual(0x90, fields["b0"])
                self.assertEqual(0xEF if i == 0 else 0x6F, fields["b1"])
                self.assertEqual(i, fields["seq"])
                self.assertEqual(960 * i, fields["ts"])
                self.assertEqual(SSRC, fields["ssrc"])
                self.assertEqual(b"\xbe\xde", fields["ext_profile"])
                self.assertEqual(3, fields["ext_words"])
                self.assertEqual(0x17, fields["ext_id_len"])
                capture = message["captureTimeMs"]
                self.assertEqual((capture // 1000 + NTP_ERA, (capture % 1000) * 2 ** 32 // 1000), fields["ntp"])
                self.assertEqual(b"\0\0\0", fields["ext_pad"])
                self.assertTrue(0 < len(fields["payload"]) <= 1276)
        # 48000 frames after the first packet the capture time is one second later.
        self.assertEqual(first_capture + 1000, timings[50]["message"]["captureTimeMs"])

        self.assertEqual({"droppedBlocks": 3, "isPlaying": True, "route": "direct", "rtpTimestamp": status["rtpTimestamp"],
                          "source": SOURCE, "state": "streaming"}, status)
        self.assertEqual(0, status["rtpTimestamp"] % 960)
        self.assertGreaterEqual(status["rtpTimestamp"], 960 * 71)

        # Decoded at 48 kHz: the same tones, at 0.8 x the block's gain 0.5, channels in order.
        audio = decode([rtp(e["packet"])["payload"] for e in timings])
        settled = audio[lookahead + 2400:lookahead + 2400 + 48000]
        self.assertEqual(48000, len(settled))
        for channel, expected in ((0, 1000.0), (1, 1500.0)):
            with self.subTest(channel=channel):
                frequency, amplitude = tone(settled[:, channel])
                self.assertAlmostEqual(expected, frequency, delta=1.0)
                self.assertAlmostEqual(0.4, amplitude, delta=0.4 * 0.02)

    def test_generations_invalid_slots_and_a_failing_send(self):
        block = CueBlock()
        block.fill_backlog(SLOT_COUNT, generation=99)
        probe = Probe(fail=True)
        try:
            wait_until(lambda: block.read_index == SLOT_COUNT, "the backlog to be skipped")
            # Indices that no writer keeps (more pending than the ring holds) are caught up
            # with, not read: every slot holds a valid generation 99 that must never be sent.
            block.q[1] = SLOT_COUNT + 500
            wait_until(lambda: block.read_index == SLOT_COUNT + 500, "the sender to catch up")
            # Generation 1: playing at 48 kHz from 1000.
            block.write_stream(9600, rate=48000.0, song=1000, generation=1, chunks=(960,))
            # Invalid slots carrying generation 2 and a position that must never show up.
            silence = np.zeros((MAX_FRAMES, 2), dtype=np.float32)
            for frames, rate in ((2049, 44100.0), (0, 44100.0), (-5, 44100.0), (512, 7999.0), (512, 192001.0),
                                 (512, float("nan")), (512, float("inf"))):
                block.write_slot(silence, song=777777, rate=rate, generation=2, frames=frames)
            # Generation 2: stopped transport at 44.1 kHz.
            block.write_stream(6 * 2048, rate=44100.0, song=50000, generation=2, playing=False, ppq=7.5,
                               chunks=(2048,))
            # Generation 3: playing at 96 kHz without a known position.
            block.write_stream(8 * 1920, rate=96000.0, song=-1, generation=3, position_valid=False, chunks=(1920,))
            probe.wait_timings(6, lambda e: e["message"]["generation"] == 3)
            status = probe.wait_status("waiting")
        finally:
            events = probe.quit()
            block.close()

        timings = [e for e in events if e["event"] == "send" and e["message"]["type"] == "cue_timing"]
        generations = [e["message"]["generation"] for e in timings]
        self.assertNotIn(99, generations)
        self.assertEqual(sorted(generations), generations)
        self.assertEqual({1, 2, 3}, set(generations))
        self.assertFalse(any(e["ok"] for e in timings))
        # Counters advance whether or not the host sent the packet, across generations.
        first_capture = timings[0]["message"]["captureTimeMs"]
        for i, event in enumerate(timings):
            fields = rtp(event["packet"])
            self.assertEqual((i, 960 * i, 960 * i), (fields["seq"], fields["ts"], event["message"]["rtpTimestamp"]))
            self.assertEqual(first_capture + 20 * i, event["message"]["captureTimeMs"])
        # (generation, rate, playing, position valid, songSamples of the n-th packet, ppq of the n-th packet)
        expected = {
            1: (48000.0, True, True, lambda n: 1000 + 960 * n, lambda n: (1000 + 960 * n) / 48000.0 * 2.0),
            2: (44100.0, False, True, lambda n: 50000, lambda n: 7.5),
            3: (96000.0, True, False, lambda n: -1 + 1920 * n, None),
        }
        for generation, (rate, playing, valid, song, ppq) in expected.items():
            group = [e for e in timings if e["message"]["generation"] == generation]
            with self.subTest(generation=generation):
                self.assertGreaterEqual(len(group), 6)
                for n, event in enumerate(group):
                    message = event["message"]
                    self.assertEqual(0xEF if n == 0 else 0x6F, event["packet"][1])
                    self.assertEqual((rate, playing, valid, song(n)),
                                     (message["hostSampleRate"], message["isPlaying"], message["positionValid"],
                                      message["songSamples"]))
                    if ppq is not None:
                        self.assertAlmostEqual(ppq(n), message["ppq"], places=9)
        self.assertEqual({"droppedBlocks": 0, "isPlaying": True, "route": "direct",
                          "rtpTimestamp": status["rtpTimestamp"], "source": SOURCE, "state": "waiting"}, status)


class CueBlocks(unittest.TestCase):
    def setUp(self):
        fresh_folder()

    def test_newest_enable_stamp_is_followed_and_idle_announced_once(self):
        older = CueBlock(stamp=1_700_000_000_000)
        newer = CueBlock(stamp=1_700_000_005_000)
        older.fill_backlog(5)
        newer.fill_backlog(9)
        probe = Probe()
        try:
            wait_until(lambda: newer.read_index == 9, "the newer block to be followed")
            self.assertEqual(0, older.read_index)
            older.fill_backlog(3, generation=98)
            newer.write_stream(48000, rate=48000.0, song=5000, generation=4)
            probe.wait_timings(40)
            self.assertEqual([], probe.sends("cue_status"))

            # The newer block is switched off: one idle message, state off, then the older one is followed.
            newer.set_active(0)
            wait_until(lambda: len(probe.sends("cue_status")) == 1, "the idle message")
            wait_until(lambda: older.read_index == 8, "the older block to be followed, its backlog skipped")
            self.assertEqual({"route": "direct", "state": "off"}, probe.status())
            from_newer = len(probe.timings())
            older.write_stream(24000, rate=44100.0, song=900, generation=4)
            probe.wait_timings(from_newer + 20)
            older.set_active(0)
            wait_until(lambda: len(probe.sends("cue_status")) == 2, "the second idle message")
            status = probe.wait_status("off")
            # Long enough for several idle rounds and block scans: no second idle message.
            time.sleep(0.6)
        finally:
            events = probe.quit()
            older.close()
            newer.close()

        self.assertEqual({"route": "direct", "state": "off"}, status)
        sends = [e for e in events if e["event"] == "send"]
        kinds = [e["message"]["type"] for e in sends]
        switch = kinds.index("cue_status")  # also the number of packets from the newer block
        self.assertEqual(2, kinds.count("cue_status"))
        self.assertEqual("cue_status", kinds[-1])
        for event in sends:
            if event["message"]["type"] == "cue_status":
                self.assertEqual({"streaming": False, "type": "cue_status"}, event["message"])
                self.assertEqual(b"", event["packet"])
        timings = [e for e in sends if e["message"]["type"] == "cue_timing"]
        self.assertTrue(all(e["message"]["generation"] == 4 for e in timings), "no backlog slot was sent")
        songs_newer = [e["message"]["songSamples"] for e in timings[:switch]]
        songs_older = [e["message"]["songSamples"] for e in timings[switch:]]
        self.assertEqual([5000 + 960 * n for n in range(len(songs_newer))], songs_newer)
        self.assertEqual([900 + 882 * n for n in range(len(songs_older))], songs_older)
        self.assertEqual(0xEF, timings[switch]["packet"][1], "the first packet from the other block is marked")
        # The RTP clock never restarts.
        self.assertEqual([960 * i for i in range(len(timings))], [rtp(e["packet"])["ts"] for e in timings])

    def test_only_proper_blocks_are_candidates(self):
        def mode(m):
            return lambda b: os.chmod(b.path, m)

        def header(offset, data):
            def change(b):
                b.mm[offset:offset + len(data)] = data
            return change

        def symlink_elsewhere(newer):
            newer.set_active(0)
            target = CueBlock(name="Other-" + uuid.uuid4().hex, stamp=9000)
            target.fill_backlog(7)
            os.symlink(target.path, os.path.join(folder(), "Cue-" + uuid.uuid4().hex))
            return target

        def named(name):
            def make(newer):
                newer.set_active(0)
                target = CueBlock(name=name, stamp=9000)
                target.fill_backlog(7)
                return target
            return make

        def fifo(newer):
            newer.set_active(0)
            os.mkfifo(os.path.join(folder(), "Cue-fifo"), 0o600)

        def directory(newer):
            newer.set_active(0)
            os.mkdir(os.path.join(folder(), "Cue-dir"), 0o700)

        # (case, how the newer candidate is spoilt, which block is followed)
        cases = [
            ("mode 0644", mode(0o644), "older"),
            ("mode 0700", mode(0o700), "older"),
            ("mode 0400", mode(0o400), "older"),
            ("another owner", lambda b: os.chown(b.path, 65534, 65534), "older"),
            ("one byte more", lambda b: os.truncate(b.path, FILE_BYTES + 1), "older"),
            ("one byte less", lambda b: os.truncate(b.path, FILE_BYTES - 1), "older"),
            ("magic", header(0, b"QVCX"), "older"),
            ("version 2", header(4, struct.pack("<I", 2)), "older"),
            ("inactive", header(40, b"\0"), "older"),
            ("active byte 2", header(40, b"\2"), "older"),
            ("active byte 3", header(40, b"\3"), "newer"),
            ("symbolic link", symlink_elsewhere, "older"),
            ("other name", named("cue-" + uuid.uuid4().hex), "older"),
            ("fifo", fifo, "older"),
            ("directory", directory, "older"),
            ("nothing spoilt", lambda b: None, "newer"),
        ]
        for case, spoil, followed in cases:
            with self.subTest(case=case):
                fresh_folder()
                older = CueBlock(stamp=1000)
                older.fill_backlog(3)
                newer = CueBlock(stamp=9000)
                newer.fill_backlog(7)
                extra = spoil(newer)
                probe = Probe()
                try:
                    if followed == "older":
                        wait_until(lambda: older.read_index == 3, "the older block to be followed")
                        self.assertEqual(0, newer.read_index)
                        if extra is not None:
                            self.assertEqual(0, extra.read_index)
                    else:
                        wait_until(lambda: newer.read_index == 7, "the newer block to be followed")
                        self.assertEqual(0, older.read_index)
                finally:
                    events = probe.quit()
                    for b in (older, newer, extra):
                        if b is not None:
                            b.close()
                self.assertEqual([], [e for e in events if e["event"] == "send"])

    def test_folder_must_be_private(self):
        def other_owner():
            os.chown(folder(), 65534, 65534)

        def symlinked():
            real = os.path.join(os.path.dirname(folder()), "cue-real-folder")
            shutil.rmtree(real, ignore_errors=True)
            os.rename(folder(), real)
            os.symlink(real, folder())

        for case, spoil in (("mode 0755", lambda: os.chmod(folder(), 0o755)),
                            ("mode 0770", lambda: os.chmod(folder(), 0o770)),
                            ("another owner", other_owner),
                            ("symbolic link", symlinked)):
            with self.subTest(case=case):
                fresh_folder()
                block = CueBlock(stamp=5000)
                block.fill_backlog(4)
                spoil()
                probe = Probe()
                try:
                    # The first round scans, then announces idle: nothing was followed.
                    first = probe.wait_event(lambda e: e["event"] == "send")
                    self.assertEqual({"streaming": False, "type": "cue_status"}, first["message"])
                    self.assertEqual({"route": "direct", "state": "off"}, probe.status())
                finally:
                    events = probe.quit()
                    self.assertEqual(0, block.read_index)
                    block.close()
                self.assertEqual(1, len([e for e in events if e["event"] == "send"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
