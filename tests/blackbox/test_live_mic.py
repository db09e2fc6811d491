"""Live Mic end to end: a phone in the peer namespace starts a session over HTTP, sends QVLP
datagrams over UDP, and the QVLM ring file is read back with mmap at its byte offsets."""

import qvsandbox

qvsandbox.enter()

import json
import math
import re
import socket
import struct
import time
import unittest

from qvlive import (CAPACITY, EngineWithRing, Phone, float_payload, int16_payload, live_status, pairing_headers, qvlp_v1,
                    qvlp_v2, register_lease, ring_path, token_of)
from qvsandbox import Peer, request

START = "/api/v1/live/start-session"
HEARTBEAT = "/api/v1/live/heartbeat"
STOP = "/api/v1/live/stop-session"
STATUS = "/api/v1/live/status"
SESSION_CHANGED = '{"ok":false,"error":"Live session has expired or changed"}'

STATUS_KEYS = sorted("""active state isStreaming sampleRate channels bitDepth udpPort activeRoute latencyMode
currentLevelDb currentRmsDb packetsReceived packetsLost packetLossPercent bytesReceived framesWritten framesRead
jitterMs estimatedLatencyMs ringBufferFillMs jitterBufferFillMs sharedMemoryFillMs packetDurationMs
jitterBufferTargetMs jitterBufferMinMs jitterBufferMaxMs pluginBufferFillMs sharedMemoryTargetMs
pluginSafetyBufferMs underrunCount overrunCount lateBufferDropCount sessionGeneration generation sessionId
lastPacketAgeMs startedBy stoppedBy stopReason updatedAtMs lastPacketAtMs lastHeartbeatMs pluginReadActive
lastReadAgeMs ipcValid ipcVersion ipcExpectedVersion ipcFileSize ipcExpectedSize packetReceivedTimestampNs
sharedMemoryWriteTimestampNs androidCaptureTimestampNs androidPacketCreatedTimestampNs
androidPacketSentTimestampNs""".split())

FRAME = 960


def pattern(seq, salt=0):
    """960 int16 samples that tell packet and position apart."""
    return [((seq * 331 + i * 7 + salt) % 60000) - 30000 for i in range(FRAME)]


def wait_until(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.005)
    raise AssertionError("timed out waiting for " + what)


def header_size_beyond_datagram(datagram, size):
    out = bytearray(datagram)
    struct.pack_into("<H", out, 39, size)
    return bytes(out)


def steady_ms():
    return int(time.monotonic() * 1000)


# The time rules are the subject of test_live_mic_timeouts.py; here a lease, a session or a
# reading plug-in must not lapse while a long test runs on a loaded machine.
PATIENT = "leaseTtl=600000,livePacketTimeout=600000,liveHeartbeatTimeout=600000,livePluginReadWindow=600000"


class LiveMicBase(EngineWithRing, unittest.TestCase):
    ENGINE_ENV = {"QUORVIN_TEST_TIMINGS": PATIENT}

    def setUp(self):
        self.assertEqual(200, register_lease().status)
        self.phone = Phone(self.peer)

    def tearDown(self):
        self.phone.close()
        request("POST", STOP, b"")

    def start(self, **fields):
        status, text = self.phone.start(**fields)
        self.assertEqual(200, status, text)
        return json.loads(text)

    def assertLogged(self, text):
        if text not in self.engine.output():
            self.fail("not logged: %r" % text)

    def keep_alive(self):
        """One packet of silence, so that a session without audio does not time out while a
        test talks to the routes."""
        self.keep_alive_seq = getattr(self, "keep_alive_seq", 0) + 1
        self.send_and_wait(qvlp_v1(self.phone.token, self.keep_alive_seq, int16_payload([0] * FRAME)))

    def send_and_wait(self, datagram, reader=False, frames=FRAME, dropped=None):
        """Sends one datagram and waits until the engine has handled it. The ring counts the
        packet first; then come the drops (dropped: the droppedFrames total to wait for) and the
        write of the frames it releases (frames: none for a packet held back or dropped), whose
        write time is stored last."""
        ring = self.ring
        before = ring.field("packetsReceived")
        target = ring.field("writeIndex") + frames
        if reader:
            # A plug-in that has just read and holds its place: its read is stamped ahead of
            # the clock, so the engine sees what it holds as not shrinking while the test
            # looks (a reader that drains the ring is test_live_mic_concealment.py's).
            ring.put("lastReadMs", steady_ms() + 600_000)
        self.phone.send(datagram)
        wait_until(lambda: ring.field("packetsReceived") > before, what="packet to be taken")
        if dropped is not None:
            wait_until(lambda: ring.field("droppedFrames") >= dropped, what="%d dropped frames" % dropped)
        if frames:
            wait_until(lambda: ring.field("writeIndex") >= target
                       and ring.field("sharedMemoryWriteTimestampNs") >= ring.field("packetReceivedTimestampNs"),
                       what="write index %d" % target)
        time.sleep(0.02)  # 50 packets per second


class Status(LiveMicBase):
    def test_status_before_any_session_and_ping(self):
        r = request("GET", STATUS)
        self.assertEqual(200, r.status)
        self.assertEqual("application/json", r.header("Content-Type"))
        self.assertTrue(r.text.startswith('{\n    "active": false,\n'), r.text[:60])
        doc = r.json()
        self.assertEqual(STATUS_KEYS, list(doc))
        expected = {
            "active": False, "isStreaming": False, "state": "idle", "latencyMode": "balanced",
            "activeRoute": "unknown", "sessionId": "", "jitterBufferMaxMs": 150, "jitterBufferTargetMs": 80,
            "jitterBufferMinMs": 50, "packetDurationMs": 20, "sharedMemoryTargetMs": 20,
            "pluginSafetyBufferMs": 20, "estimatedLatencyMs": 0, "udpPort": 0, "sampleRate": 48000,
            "channels": 1, "bitDepth": 16, "currentLevelDb": -100.0, "currentRmsDb": -100.0,
            "ipcValid": True, "ipcVersion": 3, "ipcExpectedVersion": 3, "ipcFileSize": 192240,
            "ipcExpectedSize": 192240, "startedBy": "", "stoppedBy": "", "stopReason": "",
        }
        for key, value in expected.items():
            self.assertEqual(value, doc[key], key)

        r = request("POST", "/api/v1/live/ping", b"ignored")
        self.assertEqual(200, r.status)
        self.assertTrue(r.text.startswith('{\n    "ok": true,\n    "timestamp": '), r.text)
        self.assertEqual(["ok", "timestamp"], list(r.json()))

        # Header defaults after mapping.
        h = self.ring.header()
        self.assertEqual(b"QVLM", h["magic"])
        for key, value in {"version": 3, "sampleRate": 48000, "channels": 1, "capacityFrames": 48000,
                           "activeFlag": 0, "targetFrames": 3840, "pluginSafetyFrames": 960,
                           "currentRmsDb": -100.0, "hostSampleRate": 48000, "packetDurationMs": 20,
                           "writeIndex": 0, "readIndex": 0, "activeRoute": ""}.items():
            self.assertEqual(value, h[key], key)
        # The status names no generation before a session; the ring holds the random seed.
        self.assertEqual(0, doc["generation"])
        self.assertNotEqual(0, h["generation"])
        self.assertEqual(0, h["generation"] & 0xFFFF)
        self.assertEqual(0, h["generation"] >> 62)

        out = self.engine.output()
        self.assertRegex(out, r"\[LiveMicReceiver\] Permanent UDP socket bound to 0\.0\.0\.0:\d+\n")
        self.assertIn("[Live Mic] Shared memory initialized: %s (192240 bytes, version 3)\n" % ring_path(), out)


class StartSession(LiveMicBase):
    def test_refusals(self):
        desktop_id = pairing_headers()["X-Quorvin-Desktop-Id"]
        cases = [
            # (body, status, error text or prefix)
            ({"desktopId": "someone-else"}, 401, "Invalid desktopId"),
            (b"", 400, "Invalid request format: [json.exception.parse_error"),
            ("[1]", 400, "Invalid request format: [json.exception.type_error"),
            ({"desktopId": desktop_id, "sampleRate": "48000"}, 400, "Invalid request format: [json.exception.type_error"),
            ({"desktopId": desktop_id, "sampleRate": 44100}, 503, "Could not bind UDP socket"),
            ({"desktopId": desktop_id, "channels": 2}, 503, "Could not bind UDP socket"),
            ({"desktopId": desktop_id, "bitDepth": 32}, 503, "Could not bind UDP socket"),
            ({"desktopId": desktop_id, "sampleRate": 1e300}, 503, "Could not bind UDP socket"),
            ({"desktopId": desktop_id, "channels": 2 ** 63}, 503, "Could not bind UDP socket"),
        ]
        for body, status, error in cases:
            with self.subTest(body=body):
                code, text = self.phone.post(START, body)
                self.assertEqual(status, code, text)
                self.assertTrue(text.startswith('{\n    "error": '), text)
                doc = json.loads(text)
                self.assertEqual(["error", "ok"], list(doc))
                self.assertTrue(doc["error"].startswith(error), doc["error"])
        self.assertFalse(live_status()["active"])
        out = self.engine.output()
        self.assertLogged("[Live Mic] Rejected: desktopId mismatch. Got 'someone-else' expected '%s'" % desktop_id)
        self.assertLogged("[Live Mic] start-session parse error: [json.exception.parse_error")

    def test_guard_before_the_route(self):
        status, text = self.phone.post(START, {"desktopId": "x"}, with_identity=False)
        self.assertEqual((401, {"error": "Invalid or expired pairing token", "ok": False}), (status, json.loads(text)))
        request("POST", "/api/v1/engine-clients/unregister", {"clientId": "daw"})
        status, text = self.phone.post(START, {"desktopId": "x"})
        self.assertEqual((409, {"error": "Load Quorvin in your DAW", "ok": False}), (status, json.loads(text)))

    def test_loopback_request_has_no_route(self):
        # Arriving on 127.0.0.1, the request matches no reachable LAN candidate.
        desktop_id = pairing_headers()["X-Quorvin-Desktop-Id"]
        r = request("POST", START, {"desktopId": desktop_id}, pairing_headers())
        self.assertEqual(409, r.status, r.text)
        self.assertTrue(r.text.startswith('{\n    "availableCandidates": ['), r.text)
        doc = r.json()
        self.assertEqual("Could not match request route to a reachable Engine interface.", doc["error"])
        self.assertFalse(doc["ok"])
        lan = [c for c in doc["availableCandidates"] if c["host"] == Peer.LAN_ADDR]
        self.assertEqual(1, len(lan), doc)
        self.assertEqual(["displayName", "host", "interfaceName", "routeType"], list(lan[0]))
        self.assertEqual("qv0", lan[0]["interfaceName"])
        self.assertLogged("[Live Mic] Rejected start-session: no exact route match for Host=127.0.0.1")
        self.assertFalse(live_status()["active"])

    def test_reply_and_session_header(self):
        for mode, bit_depth, fmt, profile in [
            # The reply's latency estimate is that of a running session with an empty ring:
            # the jitter target, which the plug-in will buffer ahead of each packet (the
            # packet's own duration is not added on top).
            ("balanced", 16, "pcm_s16le", (20, 80, 50, 160, 80, 3840, 20)),
            ("low", 24, "pcm_s24le", (10, 35, 20, 80, 35, 1680, 15)),
            ("remote", 16, "pcm_s16le", (20, 120, 80, 400, 120, 5760, 20)),
            ("stable", 16, "pcm_s16le", (30, 180, 100, 300, 180, 8640, 40)),
            ("fast", 16, "pcm_s16le", (20, 80, 50, 160, 80, 3840, 20)),
        ]:
            with self.subTest(mode=mode):
                before = self.ring.field("generation")
                status, text = self.phone.start(latencyMode=mode, bitDepth=bit_depth)
                self.assertEqual(200, status, text)
                self.assertTrue(text.startswith('{\n    "activeHost": "192.168.77.1",\n'), text)
                doc = json.loads(text)
                packet, target, jmin, jmax, latency, target_frames, safety = profile
                self.assertEqual(["activeHost", "channels", "estimatedLatencyMs", "format", "jitterBufferMaxMs",
                                  "jitterBufferMinMs", "jitterBufferTargetMs", "ok", "packetDurationMs",
                                  "routeType", "sampleRate", "selectedInterfaceName", "sessionGeneration",
                                  "sessionId", "status", "udpHost", "udpHosts", "udpPort"], list(doc))
                self.assertEqual(Peer.LAN_ADDR, doc["udpHost"])
                self.assertIn(Peer.LAN_ADDR, doc["udpHosts"])
                self.assertEqual("qv0", doc["selectedInterfaceName"])
                self.assertEqual(fmt, doc["format"])
                self.assertEqual("starting", doc["status"])
                self.assertEqual((48000, 1), (doc["sampleRate"], doc["channels"]))
                self.assertEqual(before + 1, doc["sessionGeneration"])
                self.assertRegex(doc["sessionId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                self.assertEqual((packet, target, jmin, jmax, latency),
                                 (doc["packetDurationMs"], doc["jitterBufferTargetMs"], doc["jitterBufferMinMs"],
                                  doc["jitterBufferMaxMs"], doc["estimatedLatencyMs"]))
                h = self.ring.header()
                self.assertEqual((1, doc["sessionGeneration"], packet, target_frames, safety * 48, 0, 0, 48000),
                                 (h["activeFlag"], h["generation"], h["packetDurationMs"], h["targetFrames"],
                                  h["pluginSafetyFrames"], h["writeIndex"], h["readIndex"], h["hostSampleRate"]))
                self.assertEqual(doc["routeType"], h["activeRoute"])
                s = live_status()
                self.assertEqual((True, True, "starting", mode, doc["sessionId"][:8], "android"),
                                 (s["active"], s["isStreaming"], s["state"], s["latencyMode"], s["sessionId"],
                                  s["startedBy"]))
        out = self.engine.output()
        self.assertLogged("[Live Mic] Matched client IP to candidate: 192.168.77.1 (")
        self.assertRegex(out, r"\[Live Mic\]   Candidate: 192\.168\.77\.1 iface=qv0 route=\w+ label=[\w ]+ "
                              r"loopback=N private=Y\n")
        self.assertRegex(out, r"\[Live Mic\] Session started: sampleRate=48000 mode=fast generation=\d+ udpPort=\d+\n")
        self.assertRegex(out, r"\[Live Mic\] Started session on UDP port \d+ \(udpHost: 192\.168\.77\.1, iface: qv0, "
                              r"route: \w+\)\n")


class Streaming(LiveMicBase):
    def test_v2_int16_order_gap_reorder_duplicates_and_late(self):
        doc = self.start()
        gen = doc["sessionGeneration"]
        token = self.phone.token
        sent_bytes = 0
        accepted = 0

        def send(seq, salt=0, frames=FRAME, dropped=None):
            nonlocal sent_bytes, accepted
            datagram = qvlp_v2(token, seq, int16_payload(pattern(seq, salt)), gen,
                               capture=10_000 + seq, created=20_000 + seq, sent=30_000 + seq)
            self.send_and_wait(datagram, reader=True, frames=frames, dropped=dropped)
            sent_bytes += len(datagram)
            accepted += 1

        def written():
            return self.ring.field("writeIndex")

        for seq in (1000, 1001, 1002):
            send(seq)
        self.assertEqual(3 * FRAME, written())
        # 1003 is lost: the packets queued behind it are held, past the profile's count of
        # four, for as long as the plug-in's playout goes on without it (its read stays
        # stamped "just now", holding everything written).
        for seq in (1004, 1005, 1006, 1007, 1008):
            send(seq, frames=0)
        self.assertEqual(3 * FRAME, written())
        self.assertEqual(0, self.ring.field("droppedFrames"))
        self.assertEqual(200, self.phone.heartbeat()[0])
        # The plug-in has played all it holds and read 50 ms ago: its next block would run
        # short. The engine conceals the gap at once and releases 1004 .. 1008.
        self.ring.put("readIndex", written())
        self.ring.put("lastReadMs", steady_ms() - 50)
        wait_until(lambda: written() >= 9 * FRAME and self.ring.field("droppedFrames") >= FRAME,
                   what="the gap concealed and the packets behind it written")
        self.ring.put("readIndex", 0)
        self.ring.put("lastReadMs", steady_ms() + 600_000)
        self.assertEqual(9 * FRAME, written())
        self.assertEqual(FRAME, self.ring.field("droppedFrames"))
        # 1003 arriving now is late: dropped and counted.
        send(1003, frames=0, dropped=2 * FRAME)
        self.assertEqual(9 * FRAME, written())
        self.assertEqual(2 * FRAME, self.ring.field("droppedFrames"))
        # Reordered pair, then a duplicate of a queued packet that replaces it, then a duplicate
        # of a released packet (late).
        send(1010, frames=0)
        send(1009, frames=2 * FRAME)
        send(1012, salt=5, frames=0)
        send(1012, frames=0)
        send(1011, frames=2 * FRAME)
        send(1011, frames=0, dropped=3 * FRAME)
        self.assertEqual(13 * FRAME, written())
        self.assertEqual(3 * FRAME, self.ring.field("droppedFrames"))
        for seq in range(1013, 1021):
            send(seq)

        h = self.ring.header()
        order = [1000, 1001, 1002, None] + list(range(1004, 1021))
        self.assertEqual(len(order) * FRAME, h["writeIndex"])
        self.assertEqual(h["writeIndex"], h["framesWritten"])
        self.assertEqual(0, h["readIndex"])  # a reading plug-in: nothing trimmed
        self.assertEqual((0, 0), (h["overrunCount"], h["latencyTrimCount"]))
        frames = self.ring.frames(0, h["writeIndex"])
        for k, seq in enumerate(order):
            got = frames[k * FRAME:(k + 1) * FRAME]
            if seq is None:
                # Concealed: the signal goes on, no hole of hard silence, within range.
                self.assertTrue(all(-1.0 <= v <= 1.0 for v in got), "packet 1003")
                self.assertLess(max(len(run) for run in "".join("0" if v == 0.0 else "x" for v in got).split("x")),
                                48, "a hole of silence in place of 1003")
                continue
            # The packet after the gap begins with the cross-fade out of the concealment.
            start = 192 if seq == 1004 else 0
            expected = [v / 32768.0 for v in pattern(seq)]
            self.assertEqual(expected[start:], got[start:], "packet %s" % seq)
        self.assertEqual((accepted, sent_bytes), (h["packetsReceived"], h["bytesReceived"]))
        self.assertEqual((11_020, 21_020, 31_020), (h["androidCaptureTimestampNs"], h["androidPacketCreatedTimestampNs"],
                                                    h["androidPacketSentTimestampNs"]))
        self.assertGreaterEqual(h["sharedMemoryWriteTimestampNs"], h["packetReceivedTimestampNs"])
        self.assertEqual(1, h["activeFlag"])
        last = [v / 32768.0 for v in pattern(1020)]
        rms = 20 * math.log10(math.sqrt(sum(v * v for v in last) / FRAME))
        self.assertAlmostEqual(rms, h["currentRmsDb"], places=3)

        s = live_status()
        # Entered the jitter buffer: every datagram but the two late ones.
        self.assertEqual((True, "streaming", accepted - 2, 1), (s["isStreaming"], s["state"], s["packetsReceived"],
                                                                  s["packetsLost"]))
        self.assertAlmostEqual(1 / (accepted - 2 + 1), s["packetLossPercent"], places=6)
        self.assertEqual((sent_bytes, h["writeIndex"], h["generation"]),
                         (s["bytesReceived"], s["framesWritten"], s["generation"]))
        self.assertEqual(s["generation"], s["sessionGeneration"])
        self.assertEqual(h["sharedMemoryWriteTimestampNs"], s["sharedMemoryWriteTimestampNs"])
        self.assertTrue(s["pluginReadActive"])

        out = self.engine.output()
        self.assertLogged("[Live Mic] Packet #1: seq=1000 format=0 payload=1920B level=")
        self.assertRegex(out, r"\[Live Mic\] Packet #3: seq=1002 format=0 payload=1920B level=-?\d+\.\d{6}dB "
                              r"rms=-?\d+\.\d{6}dB generation=%d\n" % gen)
        self.assertNotIn("Packet #4:", out)

        status, text = self.phone.stop()
        self.assertEqual(200, status, text)
        self.assertTrue(text.startswith('{\n    "ok": true,\n'), text)
        self.assertEqual({"ok": True, "sessionGeneration": gen, "status": "stopped", "stopReason": "user_stop",
                          "stoppedBy": "android"}, json.loads(text))
        self.assertEqual(0, self.ring.field("activeFlag"))
        s = live_status()
        self.assertEqual((False, False, "stopped", "android", "user_stop"),
                         (s["active"], s["isStreaming"], s["state"], s["stoppedBy"], s["stopReason"]))
        self.assertLogged("[Live Mic] Session stopped.\n")
        self.assertLogged("[Live Mic] Session stopped via API by android reason=user_stop\n")

    def test_v1_float32_clamping_and_idle_reader_trim(self):
        doc = self.start(bitDepth=24)
        self.assertEqual("pcm_s24le", doc["format"])
        token = self.phone.token
        special = [1.5, -2.0, float("nan"), float("inf"), -float("inf"), 0.25, -0.5, 1.0]
        first = special + [i / 1000.0 for i in range(FRAME - len(special))]
        # A float32 version 1 packet, with a trailing partial sample that is ignored.
        self.send_and_wait(qvlp_v1(token, 7, float_payload(first) + b"\x01\x02\x03", fmt=1), reader=True)
        got = self.ring.frames(0, FRAME)
        expected = [1.0, -1.0, 0.0, 1.0, -1.0, 0.25, -0.5, 1.0] + [struct.unpack("<f", struct.pack("<f", i / 1000.0))[0]
                                                                  for i in range(FRAME - len(special))]
        self.assertEqual(expected, got)
        h = self.ring.header()
        self.assertEqual((0, 0, 0), (h["androidCaptureTimestampNs"], h["androidPacketCreatedTimestampNs"],
                                     h["androidPacketSentTimestampNs"]))
        s = live_status()
        self.assertEqual(0.0, s["currentLevelDb"])  # full scale after clamping
        # Nobody reads: the fill after each write alternates between 2160 and 3120 frames.
        self.ring.put("lastReadMs", 0)
        fills = []
        for seq in range(8, 20):
            self.send_and_wait(qvlp_v1(token, seq, float_payload([0.125] * FRAME), fmt=1))
            fills.append(self.ring.field("writeIndex") - self.ring.field("readIndex"))
        self.assertTrue(set(fills[3:]) <= {2160, 3120}, fills)
        self.assertIn(2160, fills)
        self.assertGreater(self.ring.field("latencyTrimCount"), 0)
        self.assertLessEqual(max(fills), 3120)
        # An all-zero packet is silence.
        self.send_and_wait(qvlp_v1(token, 20, int16_payload([0] * FRAME)))
        s = live_status()
        self.assertEqual((-100.0, -100.0), (s["currentLevelDb"], s["currentRmsDb"]))
        self.assertEqual(-100.0, self.ring.field("currentRmsDb"))

    def test_wrong_senders_stale_packets_and_malformed(self):
        doc = self.start()
        gen = doc["sessionGeneration"]
        token = self.phone.token
        self.send_and_wait(qvlp_v2(token, 1, int16_payload(pattern(1)), gen))
        taken = self.ring.field("packetsReceived")

        # Datagrams with the right token from any other address are not taken: from the
        # peer's public address, and from the engine's own machine.
        public = Phone(self.peer, source=Peer.PUBLIC_ADDR)
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for seq in range(2, 6):
                public.udp.sendto(qvlp_v2(token, seq, int16_payload(pattern(seq)), gen), (Peer.LAN_ADDR, doc["udpPort"]))
                local.sendto(qvlp_v2(token, seq, int16_payload(pattern(seq)), gen), ("127.0.0.1", doc["udpPort"]))
            # All eight are warned of (the process allows eight such lines): the last line is
            # the barrier.
            for sender in ("100.64.0.5", "127.0.0.1"):
                line = "[Live Mic] WARNING: Ignoring Live Mic UDP packet from unexpected sender %s\n" % sender
                self.engine.wait_for_log(line, count=4)
                self.assertEqual(4, self.engine.log_count(line))
            self.assertEqual(taken, self.ring.field("packetsReceived"))
        finally:
            public.close()
            local.close()

        # Stale tokens and generations: dropped, and at most 8 lines of each for the process.
        for seq in range(100, 112):
            self.phone.send(qvlp_v2(b"0123456789abcdef", seq, int16_payload([1] * FRAME), gen))
            self.phone.send(qvlp_v2(token, seq, int16_payload([1] * FRAME), gen - 1))
        # Malformed datagrams from the phone.
        for datagram in [b"QVLP" + b"\0" * 34, b"XXXX" + b"\0" * 60, qvlp_v2(token, 5, b"", gen)[:72],
                         qvlp_v2(token, 5, b"\0" * 10, gen, header_size=72),
                         header_size_beyond_datagram(qvlp_v2(token, 5, b"\0" * 10, gen), 200),
                         qvlp_v1(token, 5, b"\0" * 10, fmt=2)]:
            self.phone.send(datagram)
        # Generation 0 is accepted in any session; a short token padded with spaces matches
        # nothing here (the session's token is 16 characters).
        self.send_and_wait(qvlp_v2(token, 2, int16_payload(pattern(2)), 0))
        wait_until(lambda: "Unsupported packet format 2" in self.engine.output(), what="last warning")
        self.assertEqual(2 * FRAME, self.ring.field("writeIndex"))
        out = self.engine.output()
        token_lines = re.findall(r"\[Live Mic\] Ignoring stale Live Mic UDP packet: seq=(\d+)\n", out)
        gen_lines = re.findall(r"\[Live Mic\] Ignoring stale Live Mic UDP generation: packet=(\d+) active=(\d+)\n", out)
        self.assertEqual([str(s) for s in range(100, 108)], token_lines)
        self.assertEqual([(str(gen - 1), str(gen))] * 8, gen_lines)
        for line in ["WARNING: Packet too small (38 bytes), need 39 min", "WARNING: Invalid packet magic",
                     "WARNING: QVLP v2 packet too small (72 bytes)", "WARNING: Invalid QVLP v2 header size 72",
                     "WARNING: Invalid QVLP v2 header size 200", "WARNING: Unsupported packet format 2"]:
            self.assertLogged("[Live Mic] " + line + "\n")

class Sessions(LiveMicBase):
    def test_new_session_drops_the_old_phones_packets(self):
        first = self.start()
        old_token, old_gen = self.phone.token, first["sessionGeneration"]
        second = self.start()
        self.assertEqual(old_gen + 1, second["sessionGeneration"])
        before = self.ring.field("packetsReceived")
        self.phone.send(qvlp_v1(old_token, 1, int16_payload([5] * FRAME)))
        self.phone.send(qvlp_v2(self.phone.token, 1, int16_payload([5] * FRAME), old_gen))
        # The new session's first packet is handled after the two: it alone is counted.
        self.send_and_wait(qvlp_v1(token_of(second["sessionId"]), 1, int16_payload([5] * FRAME)))
        self.assertEqual((before + 1, FRAME), (self.ring.field("packetsReceived"), self.ring.field("writeIndex")))

    def test_packets_after_a_stop_are_dropped(self):
        doc = self.start()
        token, gen = self.phone.token, doc["sessionGeneration"]
        self.send_and_wait(qvlp_v2(token, 1, int16_payload(pattern(1)), gen))
        status, text = self.phone.stop()
        self.assertEqual(200, status, text)
        before = (self.ring.field("packetsReceived"), self.ring.field("writeIndex"))
        self.phone.send(qvlp_v2(token, 2, int16_payload(pattern(2)), gen))
        self.assertEqual(before, (self.ring.field("packetsReceived"), self.ring.field("writeIndex")))
        # The next session's first packet is handled after that one: it alone is counted.
        self.start()
        self.send_and_wait(qvlp_v1(self.phone.token, 1, int16_payload(pattern(3))))
        self.assertEqual((1, FRAME), (self.ring.field("packetsReceived"), self.ring.field("writeIndex")))
        self.assertEqual([v / 32768.0 for v in pattern(3)], self.ring.frames(0, FRAME))

    def test_heartbeat(self):
        r = self.phone.post(HEARTBEAT, b"")
        self.assertEqual((409, SESSION_CHANGED), r)
        r = self.phone.post(HEARTBEAT, "[1]")
        self.assertEqual((409, SESSION_CHANGED), r)  # no session: the body is not read
        doc = self.start()
        sid, gen = doc["sessionId"], doc["sessionGeneration"]
        for body, status in [(b"", 409), ({"sessionId": sid}, 409), ({"sessionId": sid, "generation": gen - 1}, 409),
                             ({"sessionId": sid[:8], "generation": gen}, 409), ({"generation": gen}, 409),
                             ({"sessionId": sid, "generation": 1e300}, 409), ({"sessionId": sid, "generation": -1}, 409)]:
            with self.subTest(body=body):
                self.keep_alive()
                self.assertEqual((status, SESSION_CHANGED), self.phone.post(HEARTBEAT, body))
        for body in ["[1]", "{oops", json.dumps({"sessionId": 5, "generation": gen}),
                     json.dumps({"sessionId": sid, "generation": "x"})]:
            with self.subTest(body=body):
                self.keep_alive()
                status, text = self.phone.post(HEARTBEAT, body, {"Content-Type": "application/json"})
                self.assertEqual(400, status, text)
                self.assertTrue(text.startswith('{\n    "error": "[json.exception.'), text)
                self.assertEqual(["error", "ok"], list(json.loads(text)))
        self.keep_alive()
        status, text = self.phone.heartbeat()
        self.assertEqual(200, status, text)
        self.assertTrue(text.startswith('{\n    "active": true,\n'), text)
        self.assertEqual({"active": True, "ok": True, "sessionGeneration": gen, "state": "streaming"}, json.loads(text))

    def test_stop_rules(self):
        doc = self.start()
        sid, gen = doc["sessionId"], doc["sessionGeneration"]
        # From the LAN: an empty body, an old generation or another id leave the session alone.
        invalid = '{"ok":false,"error":"Invalid stop request"}'
        for request_body, expected in [
            (b"", (400, "")),
            (json.dumps({"sessionId": sid, "generation": gen - 1}), (409, SESSION_CHANGED)),
            (json.dumps({"sessionId": sid[:8], "generation": gen}), (409, SESSION_CHANGED)),
            ("{oops", (400, invalid)),
            (json.dumps({"sessionId": sid, "generation": gen, "reason": 7}), (400, invalid)),
        ]:
            with self.subTest(body=request_body):
                self.keep_alive()
                self.assertEqual(expected, self.phone.post(STOP, request_body))
                self.assertTrue(live_status()["active"])
        status, text = self.phone.post(STOP, {"x": 1}, with_identity=False)
        self.assertEqual((401, {"error": "Invalid or expired pairing token", "ok": False}), (status, json.loads(text)))

        # From loopback nothing is checked: an empty body stops with unknown / user_stop.
        r = request("POST", STOP, b"")
        self.assertEqual(200, r.status)
        self.assertEqual({"ok": True, "sessionGeneration": gen, "status": "stopped", "stopReason": "user_stop",
                          "stoppedBy": "unknown"}, r.json())
        s = live_status()
        self.assertEqual((False, "stopped", "unknown", "user_stop"), (s["active"], s["state"], s["stoppedBy"],
                                                                      s["stopReason"]))
        # The plug-in's own body.
        r = request("POST", STOP, b'{"stoppedBy":"plugin","reason":"user_stop"}')
        self.assertEqual("plugin", r.json()["stoppedBy"])
        self.assertLogged("[Live Mic] Session stopped via API by plugin reason=user_stop\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
