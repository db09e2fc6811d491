"""Live Mic through the real engine with packets lost and out of order: a phone in the peer
namespace streams a tone in real time, and a reader in this namespace plays the ring as the
plug-in does (48 kHz, 256-frame blocks, a steady distance behind the write position, writing
its read position and read time back). The audio it played must be the tone throughout: a
lost packet's place continues the signal (no hole of hard silence, no step), the packets
behind a gap are not held back into an underrun, and reordered packets land in order.
A sender whose packets make a loss of every other one costs the engine little, whoever plays
the ring, and the live status answers meanwhile as fast as when the engine is idle."""

import os

import qvsandbox

qvsandbox.enter()

import math
import struct
import threading
import time
import unittest

from qvlive import (CAPACITY, HEADER, EngineWithRing, Phone, int16_payload, live_status, qvlp_v1, qvlp_v2,
                    register_lease)
from qvsandbox import cpu_seconds, request

FRAME = 960       # balanced: 20 ms packets
BLOCK = 256
AMPLITUDE = 0.5
TONE_HZ = 440.0


def tone(first, count):
    return [AMPLITUDE * math.sin(2 * math.pi * TONE_HZ * n / 48000.0) for n in range(first, first + count)]


def steady_ms():
    return int(time.monotonic() * 1000)


class Reader:
    """Plays the ring as the plug-in does: starts once `hold` frames are buffered, then takes a
    block every 256 / 48000 s by the clock. A block that finds too little is an underrun, after
    which it waits for `hold` frames again. Keeps what it played, by frame number, and stops
    after frame `until`."""

    def __init__(self, ring, hold, until):
        self.ring, self.hold, self.until = ring, hold, until
        self.done = threading.Event()
        self.played = {}
        self.underruns = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _take(self, start, count):
        for n in range(start, start + count):
            (self.played[n],) = struct.unpack_from("<f", self.ring.map, HEADER + 4 * (n % CAPACITY))

    def _run(self):
        ring = self.ring
        ring.put("hostBlockSize", BLOCK)
        ring.put("hostSampleRate", 48000)
        pos, t0, blocks = None, 0.0, 0
        while self.running:
            w = ring.field("writeIndex")
            if pos is None:
                if w >= self.hold:
                    pos, t0, blocks = w - self.hold, time.monotonic(), 0
                    ring.put("readIndex", pos)
                    ring.put("lastReadMs", steady_ms())
                time.sleep(0.001)
                continue
            # Every block that is due by now, each with what the ring holds at this moment.
            while pos is not None and t0 + (blocks + 1) * BLOCK / 48000.0 <= time.monotonic():
                if pos >= self.until:
                    self.done.set()
                    return
                if w - pos < BLOCK:
                    self.underruns += 1
                    pos = None
                    break
                self._take(pos, BLOCK)
                pos += BLOCK
                blocks += 1
                ring.put("readIndex", pos)
                ring.put("lastReadMs", steady_ms())
            time.sleep(0.001)

    def stop(self):
        self.running = False
        self.thread.join(10)


class Flood:
    """A session sender of one-sample QVLP version 1 packets (41-byte datagrams), `rate` a
    second, leaving every other sequence number out (or, with step 1, none)."""

    def __init__(self, phone, rate, step=2):
        self.phone, self.rate, self.step = phone, rate, step
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.monotonic()
        seq = 1
        while self.running:
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < due:
                sample = int(16384 * math.sin(2 * math.pi * 997.0 * seq / 48000.0))
                self.phone.send(qvlp_v1(self.phone.token, seq, int16_payload([sample])))
                seq += self.step
                self.sent += 1
            time.sleep(0.001)

    def stop(self):
        self.running = False
        self.thread.join(10)


def wake_ups(pid):
    """How often the process's threads have gone to sleep and been woken so far (their
    voluntary context switches): a count that a loaded machine does not inflate."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def engine_load(pid, seconds):
    """The process's share of a core over the next `seconds`, and its wake-ups a second."""
    cpu_before, wakes_before, started = cpu_seconds(pid), wake_ups(pid), time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - started
    return (cpu_seconds(pid) - cpu_before) / took, (wake_ups(pid) - wakes_before) / took


def status_p99_ms(seconds):
    """The 99th percentile of the live status route's reply time over loopback, in ms, for
    requests one every 10 ms for that long."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        reply = request("GET", "/api/v1/live/status")
        times.append((time.monotonic() - t0) * 1000.0)
        assert reply.status == 200
        time.sleep(0.01)
    times.sort()
    return times[min(len(times) - 1, int(len(times) * 0.99))]


class Concealment(EngineWithRing, unittest.TestCase):

    def stream(self, packets, lost, later):
        """Sends packets 1..packets in real time, but not those in `lost`; each packet in
        `later` goes out that many packets after its time (reordered behind the next ones)."""
        self.assertEqual(200, register_lease().status)
        phone = Phone(self.peer)
        status, text = phone.start(latencyMode="balanced", bitDepth=16)
        self.assertEqual(200, status, text)
        gen = phone.generation
        # The reader keeps the profile's target (80 ms) buffered, as the plug-in does, well
        # above the 20 ms safety margin.
        reader = Reader(self.ring, 4 * FRAME, packets * FRAME)
        schedule = {}
        for seq in range(1, packets + 1):
            if seq not in lost:
                schedule.setdefault(seq + later.get(seq, 0), []).append(seq)
        for slot in schedule.values():
            slot.sort(key=lambda seq: seq in later)  # a late packet goes after the one of its slot
        start = time.monotonic()
        try:
            for slot in range(1, packets + max(later.values(), default=0) + 1):
                delay = start + slot * FRAME / 48000.0 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                for seq in schedule.get(slot, []):
                    samples = [int(round(v * 32767)) for v in tone((seq - 1) * FRAME, FRAME)]
                    phone.send(qvlp_v2(phone.token, seq, int16_payload(samples), gen))
                if slot % 25 == 0:
                    phone.heartbeat()
            # Let the reader play what was sent.
            reader.done.wait(5)
        finally:
            reader.stop()
            status = live_status()
            phone.stop()
            phone.close()
        return reader, status

    def test_lost_and_reordered_packets_play_as_the_tone(self):
        cases = [
            ("a lost packet and a reordered pair", {30}, {60: 1}),
            ("two lost in a row, then a reordered pair", {30, 31}, {70: 1}),
            ("lost packets close together", {30, 32, 35}, {}),
        ]
        for name, lost, later in cases:
            with self.subTest(name):
                # The engine gives a gap up a few milliseconds before the reader's block would
                # run short: a loaded machine can wake it later than that now and then, but not
                # in three sessions, while packets held back run the reader dry in every one.
                for attempt in range(3):
                    reader, status = self.stream(100, lost, later)
                    if reader.underruns == 0:
                        break
                self.assertEqual(0, reader.underruns, "the reader ran dry (in each of three sessions)")
                # A packet may also come too late for a loaded machine; none is lost unseen.
                self.assertGreaterEqual(status["packetsLost"], len(lost))
                # Of the packets sent: the reader's last block may reach past them, into what the
                # engine made up for the packet after the last (where its blocks fall depends on
                # when it first found its frames buffered).
                played = sorted(n for n in reader.played if n < 100 * FRAME)
                self.assertGreater(len(played), 80 * FRAME, "the reader played too little")
                self.assertEqual(list(range(played[0], played[-1] + 1)), played, "frames skipped")
                audio = [reader.played[n] for n in played]
                expected = [round(v * 32767) / 32768.0 for v in tone(played[0], len(played))]
                concealed = set()
                for seq in lost:
                    concealed.update(range((seq - 1) * FRAME, seq * FRAME + 192))  # with the cross-fade out
                # What arrived is played as it was sent, reordered packets in place. A packet
                # that came too late on a loaded machine was concealed as well (it and the
                # cross-fade into the next one are then only close to the tone).
                off = {}
                for k, n in enumerate(played):
                    if n not in concealed and audio[k] != expected[k]:
                        off[n // FRAME + 1] = max(off.get(n // FRAME + 1, 0.0), abs(audio[k] - expected[k]))
                extra = status["packetsLost"] - len(lost)
                if off and (len(off) > 2 * extra or max(off.values()) >= 0.05):
                    self.fail("packets not played as they were sent: %r" % off)
                # Where packets were lost, the tone goes on: close to it while the concealment
                # is at full level (its first 20 ms), with no hole of silence and no step.
                for seq in lost:
                    first = (seq - 1) * FRAME
                    if seq - 1 in lost:
                        continue
                    for n in range(first, first + FRAME):
                        k = n - played[0]
                        self.assertLess(abs(audio[k] - expected[k]), 0.05, "frame %d of lost packet %d" % (n, seq))
                rough = max(abs(audio[k + 1] - 2 * audio[k] + audio[k - 1]) for k in range(1, len(audio) - 1))
                # The tone's own second differences are 0.5 x (2 pi 440 / 48000)^2 = 0.0017.
                self.assertLess(rough, 0.005, "a step or a click in the played audio")

    def test_losses_in_a_flood_of_tiny_packets_cost_little(self):
        # Each one-sample packet after a missing number makes a loss: concealment must cost
        # per unit of time, not per loss.
        pid = self.engine.proc.pid
        for name, playing, step in (("a complete stream, for comparison", False, 1),
                                    ("nobody plays the ring", False, 2), ("a plug-in plays the ring", True, 2)):
            with self.subTest(name):
                # The live status's reply times are the scheduler's on a loaded machine: the
                # best of up to three idle and flooded measurements is compared, which a
                # status route held up by the flood fails every time.
                slowed = []
                for attempt in range(3):
                    idle, busy = self.flood_once(name, pid, playing, step)
                    if busy <= 2 * max(idle, 5.0):
                        break
                    slowed.append("%.2f ms against %.2f ms idle" % (busy, idle))
                else:
                    # A reply on loopback takes 1 to 5 ms on a busy machine, whatever the stream:
                    # below 5 ms a doubling shows the scheduler's noise, not the engine's.
                    self.fail("the live status slowed down: p99 %s" % "; ".join(slowed))

    def flood_once(self, name, pid, playing, step):
        """One session flooded for 3.5 s: checks the engine's share of a core and its wake-ups,
        and returns the live status's p99 reply time idle, before the session, and under the
        flood."""
        self.assertEqual(200, register_lease().status)
        cpu_idle, wakes_idle = engine_load(pid, 2.0)
        idle = status_p99_ms(2.0)
        phone = Phone(self.peer)
        status, text = phone.start(latencyMode="balanced", bitDepth=16)
        self.assertEqual(200, status, text)
        reader = Reader(self.ring, FRAME, 1 << 62) if playing else None
        flood = Flood(phone, 5000, step)
        try:
            time.sleep(0.5)
            # The engine's share of a core with nothing else asking of it, then how
            # its live status answers meanwhile.
            cpu, wakes = engine_load(pid, 3.0)
            busy = status_p99_ms(3.0)
            sent = flood.sent
        finally:
            flood.stop()
            if reader is not None:
                reader.stop()
            lost = live_status()["packetsLost"]
            phone.stop()
            phone.close()
        print("%s: %d packets sent, %d lost; engine CPU %.1f %% of a core (idle %.1f %%), %.0f wake-ups a "
              "second (idle %.0f); live status p99 %.2f ms (idle %.2f ms)"
              % (name, sent, lost, cpu * 100, cpu_idle * 100, wakes, wakes_idle, busy, idle))
        self.assertGreater(sent, 6.5 * 5000 * 0.9, "the sender fell behind")
        if step == 2:
            self.assertGreater(lost, 0.8 * 6.5 * 5000, "the losses did not reach the jitter buffer")
        # Under a tenth of a core, the complete stream as well.
        self.assertLess(cpu - cpu_idle, 0.10, "the sender's share of a core")
        # Its datagrams are read in batches, not with a wake-up each (5000 a second).
        self.assertLess(wakes - wakes_idle, 1500, "wake-ups of the engine's threads")
        return idle, busy

if __name__ == "__main__":
    unittest.main()
