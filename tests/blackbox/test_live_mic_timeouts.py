"""Live Mic time-outs (no packets, no heartbeats) and the session's place in the idle rule."""

import qvsandbox

qvsandbox.enter()

import json
import threading
import time
import unittest

from qvlive import EngineWithRing, Phone, int16_payload, live_status, qvlp_v2, register_lease, unregister_lease
from qvsandbox import Engine, Peer, wait_until

IDLE_LINE = "No active Quorvin plugin clients; requesting helper shutdown."


# The shortened rules: a heartbeat time-out of 3 s and an idle limit of 4 s (long enough to
# see the ended session before the helper quits). Timeouts keeps one check of each time-out
# on the built-in durations.
SHORT = {"QUORVIN_TEST_TIMINGS": "liveHeartbeatTimeout=3000,idleLimit=4000"}
SHORT_HEARTBEAT, SHORT_IDLE = 3.0, 4.0


def wait_for_state(state, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = live_status()
        if s["state"] == state:
            return s
        time.sleep(0.1)
    raise AssertionError("state %r not reached; last status %r" % (state, live_status()["state"]))


class Streamer(threading.Thread):
    """Sends a packet every 20 ms, and while `heartbeats` is set renews the plug-in's lease and
    sends the phone's heartbeat every `interval` seconds."""

    def __init__(self, phone, interval=2.0):
        super().__init__(daemon=True)
        self.phone = phone
        self.interval = interval
        self.heartbeats = True
        self.running = True
        self.heartbeat_replies = []

    def run(self):
        seq = 0
        last_heartbeat = time.monotonic()
        while self.running:
            self.phone.send(qvlp_v2(self.phone.token, seq, int16_payload([seq % 100] * 960), self.phone.generation))
            seq += 1
            if self.heartbeats and time.monotonic() - last_heartbeat >= self.interval:
                register_lease()  # the plug-in's lease renewal
                self.heartbeat_replies.append(self.phone.heartbeat()[0])
                last_heartbeat = time.monotonic()
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join()


class SessionTest(EngineWithRing, unittest.TestCase):
    WAIT_FOR_RING = False

    def setUp(self):
        self.assertEqual(200, register_lease().status)
        self.phone = Phone(self.peer)
        self.addCleanup(self.phone.close)

    def stream(self, heartbeats, interval=2.0):
        streamer = Streamer(self.phone, interval)
        streamer.heartbeats = heartbeats
        streamer.start()
        self.addCleanup(streamer.stop)
        return streamer


class Timeouts(SessionTest):
    """The built-in time-outs: 3 s without a packet, more than 8 s without a heartbeat."""

    def test_no_packet_times_out(self):
        before = time.monotonic()
        self.assertEqual(200, self.phone.start()[0])
        s = wait_for_state("timed_out")
        self.assertGreaterEqual(time.monotonic() - before, 3.0)
        self.assertEqual((False, False, "engine", "packet_timeout"),
                         (s["active"], s["isStreaming"], s["stoppedBy"], s["stopReason"]))
        self.assertEqual(0, self.ring.field("activeFlag"))
        # Packets are dropped until the next start: one the engine has handled leaves the
        # session's counts as they were, and the next session's first packet, handled after
        # it, is counted alone.
        before = self.ring.field("packetsReceived"), live_status()["packetsReceived"]
        self.phone.send_and_wait_handled(qvlp_v2(self.phone.token, 1, int16_payload([1] * 960), self.phone.generation))
        self.assertEqual(before, (self.ring.field("packetsReceived"), live_status()["packetsReceived"]))
        self.assertEqual("timed_out", live_status()["state"])
        # A stop naming the timed-out session is still accepted.
        status, text = self.phone.stop()
        self.assertEqual(200, status, text)
        self.assertEqual("stopped", json.loads(text)["status"])
        self.assertEqual(200, self.phone.start()[0])
        self.phone.send(qvlp_v2(self.phone.token, 1, int16_payload([2] * 960), self.phone.generation))
        wait_until(lambda: self.ring.field("packetsReceived") >= 1, 30, "the next session's packet")
        self.assertEqual(1, self.ring.field("packetsReceived"))
        self.phone.stop()

    def test_heartbeats_absence_ends_a_session(self):
        before = time.monotonic()
        self.assertEqual(200, self.phone.start()[0])
        self.stream(heartbeats=False)
        s = wait_for_state("timed_out")
        self.assertGreater(time.monotonic() - before, 8.0)
        self.assertEqual(("engine", "heartbeat_timeout"), (s["stoppedBy"], s["stopReason"]))
        self.assertEqual(0, self.ring.field("activeFlag"))


class ShortTimeouts(SessionTest):
    ENGINE_ENV = SHORT

    def test_heartbeats_keep_a_session_and_their_absence_ends_it(self):
        started = time.monotonic()
        self.assertEqual(200, self.phone.start()[0])
        streamer = self.stream(heartbeats=True, interval=SHORT_HEARTBEAT / 6)
        # Heartbeats for twice the time-out keep the session.
        wait_until(lambda: time.monotonic() - started >= 2 * SHORT_HEARTBEAT and len(streamer.heartbeat_replies) >= 4,
                   60, "heartbeats for twice the time-out")
        s = live_status()
        self.assertEqual((True, "streaming"), (s["active"], s["state"]), s)
        self.assertEqual({200}, set(streamer.heartbeat_replies))
        streamer.heartbeats = False
        s = wait_for_state("timed_out")
        self.assertEqual(("engine", "heartbeat_timeout"), (s["stoppedBy"], s["stopReason"]))
        self.assertEqual(0, self.ring.field("activeFlag"))


class IdleRule(unittest.TestCase):
    def test_live_session_keeps_the_helper_running(self):
        peer = Peer()
        self.addCleanup(peer.close)
        engine = Engine(env=SHORT)
        self.addCleanup(engine.stop)
        self.assertEqual(200, register_lease().status)
        phone = Phone(peer)
        self.addCleanup(phone.close)
        before = time.monotonic()
        self.assertEqual(200, phone.start()[0])
        streamer = Streamer(phone)
        streamer.heartbeats = False
        streamer.start()
        self.addCleanup(streamer.stop)
        # The lease goes; the session goes on (until its heartbeat time-out after the start),
        # so the idle seconds begin only when it has ended.
        self.assertEqual(0, unregister_lease().json()["clientCount"])
        s = wait_for_state("timed_out")
        self.assertEqual("heartbeat_timeout", s["stopReason"])
        self.assertIsNone(engine.proc.poll(), "the helper quit while a session was live")
        self.assertNotIn(IDLE_LINE, engine.output())
        self.assertEqual(0, engine.wait(30))
        self.assertGreaterEqual(time.monotonic() - before, SHORT_HEARTBEAT + SHORT_IDLE)
        self.assertIn(IDLE_LINE, engine.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
