"""Live Mic time-outs (no packets, no heartbeats) and the session's place in the idle rule."""

import qvsandbox

qvsandbox.enter()

import json
import threading
import time
import unittest

from qvlive import Phone, Ring, int16_payload, live_status, qvlp_v2, register_lease, unregister_lease
from qvsandbox import Engine, Peer

IDLE_LINE = "No active Quorvin plugin clients; requesting helper shutdown."


def wait_for_state(state, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = live_status()
        if s["state"] == state:
            return s
        time.sleep(0.1)
    raise AssertionError("state %r not reached; last status %r" % (state, live_status()["state"]))


class Streamer(threading.Thread):
    """Sends a packet every 20 ms, and every 2 s while `heartbeats` is set renews the plug-in's
    lease and sends the phone's heartbeat."""

    def __init__(self, phone):
        super().__init__(daemon=True)
        self.phone = phone
        self.heartbeats = True
        self.running = True
        self.heartbeat_replies = []

    def run(self):
        seq = 0
        last_heartbeat = time.monotonic()
        while self.running:
            self.phone.send(qvlp_v2(self.phone.token, seq, int16_payload([seq % 100] * 960), self.phone.generation))
            seq += 1
            if self.heartbeats and time.monotonic() - last_heartbeat >= 2:
                register_lease()  # the plug-in's lease renewal
                self.heartbeat_replies.append(self.phone.heartbeat()[0])
                last_heartbeat = time.monotonic()
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join()


class Timeouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli")
        cls.ring = Ring()

    @classmethod
    def tearDownClass(cls):
        cls.ring.close()
        cls.engine.stop()
        cls.peer.close()

    def setUp(self):
        self.assertEqual(200, register_lease().status)
        self.phone = Phone(self.peer)
        self.addCleanup(self.phone.close)

    def test_no_packet_times_out(self):
        self.assertEqual(200, self.phone.start()[0])
        s = wait_for_state("timed_out", 8)
        self.assertEqual((False, False, "engine", "packet_timeout"),
                         (s["active"], s["isStreaming"], s["stoppedBy"], s["stopReason"]))
        self.assertEqual(0, self.ring.field("activeFlag"))
        # Packets are dropped until the next start.
        before = self.ring.field("packetsReceived")
        self.phone.send(qvlp_v2(self.phone.token, 1, int16_payload([1] * 960), self.phone.generation))
        time.sleep(0.3)
        self.assertEqual(before, self.ring.field("packetsReceived"))
        # A stop naming the timed-out session is still accepted.
        status, text = self.phone.stop()
        self.assertEqual(200, status, text)
        self.assertEqual("stopped", json.loads(text)["status"])

    def test_heartbeats_keep_a_session_and_their_absence_ends_it(self):
        self.assertEqual(200, self.phone.start()[0])
        streamer = Streamer(self.phone)
        streamer.start()
        try:
            time.sleep(10)
            s = live_status()
            self.assertEqual((True, "streaming"), (s["active"], s["state"]), s)
            self.assertTrue(streamer.heartbeat_replies and set(streamer.heartbeat_replies) == {200},
                            streamer.heartbeat_replies)
            streamer.heartbeats = False
            s = wait_for_state("timed_out", 12)
        finally:
            streamer.stop()
        self.assertEqual(("engine", "heartbeat_timeout"), (s["stoppedBy"], s["stopReason"]))
        self.assertEqual(0, self.ring.field("activeFlag"))


class IdleRule(unittest.TestCase):
    def test_live_session_keeps_the_helper_running(self):
        peer = Peer()
        self.addCleanup(peer.close)
        engine = Engine()
        self.addCleanup(engine.stop)
        self.assertEqual(200, register_lease().status)
        phone = Phone(peer)
        self.addCleanup(phone.close)
        self.assertEqual(200, phone.start()[0])
        streamer = Streamer(phone)
        streamer.heartbeats = False
        streamer.start()
        try:
            # The lease goes; the session goes on (until its heartbeat time-out, 8 s after the
            # start), so the 10 idle seconds begin only when it has ended.
            self.assertEqual(0, unregister_lease().json()["clientCount"])
            gone = time.monotonic()
            time.sleep(12)
            self.assertIsNone(engine.proc.poll(), "the helper quit while a session was live")
            self.assertEqual("heartbeat_timeout", live_status()["stopReason"])
            self.assertNotIn(IDLE_LINE, engine.output())
            self.assertEqual(0, engine.wait(20))
            self.assertGreaterEqual(time.monotonic() - gone, 15)
        finally:
            streamer.stop()
        self.assertIn(IDLE_LINE, engine.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
