"""The engine's HTTP server against a hostile or unlucky LAN, through the real binary: many
connections that trickle, idle or wait must not keep the plug-in (loopback) or another phone
waiting; endless lines must not grow the engine; ambiguous framing ends the connection; a
second engine cannot share port 8080; kept-alive replies go out at once."""

import qvsandbox

qvsandbox.enter()

import os
import socket
import subprocess
import threading
import time
import unittest

import takefixtures as tf
from qvhostile import (HEARTBEAT, IDLE_LINE, KINDS, PHONE_ADDR, REGISTER, SECRET, Attack, Heartbeats,
                       LoopbackSegments, Phone, kept_alive_requests, peer_sockets, replies_held_for_ack, rss_kib,
                       timed_request)
from qvsandbox import Engine, Peer, engine_binary, http_exchange, identity_headers, request, wait_until

class HostileConnections(unittest.TestCase):
    """One engine in helper mode for the whole table: it quits as soon as it believes no plug-in
    is there, so its staying up proves every heartbeat got through. Each test renews the lease
    as the plug-in does, and answers for the renewals sent while it ran."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.peer.exec(["ip", "addr", "add", PHONE_ADDR + "/24", "dev", cls.peer.peer_if])
        cls.engine = Engine()
        assert request("POST", REGISTER, {"clientId": "daw"}).status == 200
        cls.phone = Phone(cls.peer, qvsandbox.engine_identity())
        # The phone's pairing request, whose status it polls throughout (pending for 120 s).
        status, _ = cls.phone.post_json("/api/v2/pairing/requests", {
            "requestId": "req-phone", "requestSecret": SECRET, "androidDeviceId": "android-phone"})
        assert status == 202, status

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def setUp(self):
        self.heartbeats = Heartbeats()
        self.addCleanup(self.heartbeats.close)

    def check_lease_kept(self):
        """Every renewal of this test was answered in time, and the engine never went idle."""
        # A test can finish inside the renewal thread's first half second: give it one round.
        wait_until(lambda: self.heartbeats.count > 0, 5, "the plug-in's lease renewals to run")
        self.assertIsNone(self.engine.proc.poll(), self.engine.output())
        self.assertNotIn(IDLE_LINE, self.engine.output())
        self.assertEqual([], self.heartbeats.misses)

    def check_served(self, label):
        for _ in range(2):
            for method, path, body in (("GET", "/api/v1/status", None), ("POST", HEARTBEAT, {"clientId": "daw"})):
                status, seconds = timed_request(method, path, body)
                self.assertEqual(200, status, "%s: loopback %s %s unanswered after %.2fs" % (label, method, path,
                                                                                           seconds))
        status, reply = self.phone.upload(label)
        self.assertEqual((200, "received"), (status, reply.get("message")), label)
        status, reply = self.phone.post_json("/api/v2/pairing/requests/status",
                                             {"requestId": "req-phone", "requestSecret": SECRET})
        self.assertEqual((202, "pending"), (status, reply.get("state")), label)

    def test_connections_that_trickle_idle_or_wait(self):
        for source in (Peer.PEER_ADDR, Peer.PUBLIC_ADDR):
            for count in (8, 64, 256):
                for kind in KINDS:
                    label = "%s %d %s" % (source, count, kind)
                    with self.subTest(label):
                        with Attack(self.peer, source, count, kind):
                            self.check_served(label)
        self.check_lease_kept()

    def test_one_address_holds_a_few_connections_only(self):
        with Attack(self.peer, Peer.PEER_ADDR, 64, "open") as attack:
            def still_open():
                count = 0
                for sock in attack.socks:
                    sock.setblocking(False)
                    try:
                        sock.recv(4096, socket.MSG_PEEK)  # a refusal, or the end of the connection
                    except BlockingIOError:
                        count += 1
                    except OSError:
                        pass
                return count
            # Newer connections take the places of older idle ones; the rest are refused.
            wait_until(lambda: still_open() <= 8, 10, "connections over the address's limit to be closed")
            self.assertEqual(8, still_open())
            self.check_served("after the limit")
        self.check_lease_kept()


class LongLines(unittest.TestCase):
    """Request lines, header lines and header blocks without end, from a LAN and a public peer."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def send_from(self, source, head, filler, size, results):
        [sock] = peer_sockets(self.peer, 1)
        try:
            sock.settimeout(10)
            sock.bind((source, 0))
            sock.connect((Peer.LAN_ADDR, 8080))
            sock.sendall(head)
            block = filler * (65536 // len(filler))
            sent = 0
            while sent < size:
                sock.sendall(block)
                sent += len(block)
            results.append(("sent", sent))
        except OSError as e:
            results.append(("stopped", e.errno))
        finally:
            sock.close()

    def test_lines_are_cut_while_they_arrive(self):
        shapes = [
            ("request line", b"GET /", b"a"),
            ("header line", b"GET /api/v1/status HTTP/1.1\r\nX-Long: ", b"b"),
            ("header block", b"GET /api/v1/status HTTP/1.1\r\n", b"X-Many: yes\r\n"),
        ]
        baseline = rss_kib(self.engine.proc.pid)
        peak = [baseline]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                peak[0] = max(peak[0], rss_kib(self.engine.proc.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            for source in (Peer.PEER_ADDR, Peer.PUBLIC_ADDR):
                for name, head, filler in shapes:
                    for size in (1 << 20, 16 << 20, 256 << 20):
                        with self.subTest(source=source, shape=name, size=size):
                            results = []
                            senders = [threading.Thread(target=self.send_from,
                                                        args=(source, head, filler, size, results))
                                       for _ in range(8)]
                            for s in senders:
                                s.start()
                            for s in senders:
                                s.join(60)
                            self.assertEqual(8, len(results), "senders still running: %r" % results)
                            # The engine stops reading long before 256 MB have gone out.
                            if size == 256 << 20:
                                self.assertTrue(all(kind == "stopped" for kind, _ in results), results)
                            self.assertEqual(200, timed_request("GET", "/api/v1/status")[0])
        finally:
            sampling.set()
            sampler.join()
        self.assertLess(peak[0] - baseline, 48 * 1024, "engine grew from %d to %d KiB" % (baseline, peak[0]))

    def test_answers_for_heads_over_the_limits(self):
        cases = [
            ("request line", b"GET /" + b"a" * 9000, 414),
            ("header line", b"GET /api/v1/status HTTP/1.1\r\nX-Long: " + b"b" * 9000, 400),
            ("header block", b"GET /api/v1/status HTTP/1.1\r\n" + b"X-Many: yes\r\n" * 6000, 431),
        ]
        for source in (Peer.PEER_ADDR, Peer.PUBLIC_ADDR):
            for name, data, expected in cases:
                with self.subTest(source=source, shape=name):
                    [sock] = peer_sockets(self.peer, 1)
                    with sock:
                        sock.bind((source, 0))
                        sock.settimeout(5)
                        sock.connect((Peer.LAN_ADDR, 8080))
                        reply, closed = http_exchange(sock, data)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % expected), reply[:100])
                    self.assertTrue(closed)
                    self.assertEqual(1, reply.count(b"HTTP/1.1 "))


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine("--cli")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    def test_framing_table(self):
        body = b'{"clientId":"framing"}'
        n = len(body)
        follow = b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"

        def post(*headers, payload=body):
            return (b"POST " + HEARTBEAT.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
                    + b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n" + payload)

        cl = "Content-Length: %d" % n
        cases = [
            # (name, bytes sent, status of the first reply, replies in all, closed after them)
            ("one length, then a second request", post(cl) + follow, 200, 2, False),
            ("length with spaces around it", post("Content-Length:  %d " % n) + follow, 200, 2, False),
            ("two equal lengths", post(cl, cl) + follow, 400, 1, True),
            ("two different lengths", post("Content-Length: 5", cl) + follow, 400, 1, True),
            ("length in other letter cases twice", post(cl, "content-length: %d" % n) + follow, 400, 1, True),
            ("5x", post("Content-Length: 5x") + follow, 400, 1, True),
            ("+5", post("Content-Length: +%d" % n) + follow, 400, 1, True),
            ("huge negative", post("Content-Length: -18446744073709551615") + follow, 400, 1, True),
            ("hexadecimal", post("Content-Length: 0x16") + follow, 400, 1, True),
            ("two numbers", post("Content-Length: 1 6") + follow, 400, 1, True),
            ("empty", post("Content-Length:") + follow, 400, 1, True),
            ("space before the colon", post("Content-Length : %d" % n) + follow, 400, 1, True),
            ("folded line", post(cl, " X-Folded: yes") + follow, 400, 1, True),
            ("folded length", post("Content-Length: 0", " %d" % n) + follow, 400, 1, True),
            ("folded with a tab", post(cl, "X-A: b", "\tc") + follow, 400, 1, True),
            ("bare LF after a header", post("Host: y\n" + cl) + follow, 400, 1, True),
            ("bare LF after the request line",
             post(cl).replace(b" HTTP/1.1\r\n", b" HTTP/1.1\n", 1) + follow, 400, 1, True),
            ("bare LF throughout", b"GET /api/v1/status HTTP/1.1\nHost: 127.0.0.1:8080\n\n" + follow, 400, 1, True),
            ("header line over 8 KiB", post(cl, "X-Long: " + "z" * 9000) + follow, 400, 1, True),
            ("request line over 8 KiB", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n" + follow, 414, 1, True),
            ("malformed request line", b"NONSENSE\r\nHost: 127.0.0.1:8080\r\n\r\n" + follow, 400, 1, True),
        ]
        for name, data, status, replies, closed in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", 8080), timeout=5) as sock:
                    if closed:
                        reply, was_closed = http_exchange(sock, data)
                        self.assertTrue(was_closed, "%s: connection left open" % name)
                        self.assertEqual(replies, reply.count(b"HTTP/1.1 "), reply)
                        self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                    else:
                        sock.sendall(data)
                        got = tf.read_replies(sock, replies)
                        self.assertEqual([status, 200], [r[0] for r in got])


class KeptAliveReplies(unittest.TestCase):
    def test_replies_after_the_first_are_not_held_back(self):
        # Without TCP_NODELAY the piece of a reply written after its head waits until the client
        # has acknowledged the head, which a client does at once on a new connection but on a
        # kept-alive one only with its delayed ACK. The order of the segments on loopback shows
        # it, whatever the machine's load (bench/http-load measures the time it costs): here the
        # engine's replies on requests after a connection's first. One engine thread stalled
        # between its two writes past the client's delayed ACK looks the same, so a reply here
        # and there may; every reply held is the algorithm.
        with Engine("--cli"):
            capture = LoopbackSegments()
            try:
                ports = kept_alive_requests(8)
            finally:
                segments = capture.close()
        held = [replies_held_for_ack(segments, port) for port in ports]
        self.assertEqual([4] * 8, [len(h) for h in held], segments)
        later = [h for replies in held for h in replies[1:]]
        self.assertLess(sum(later), len(later) / 2, held)


class SecondListener(unittest.TestCase):
    def test_second_engine_cannot_bind_the_port(self):
        first_home = os.environ["HOME"]
        with Engine("--cli"):
            first_id = qvsandbox.engine_identity(first_home)["desktopId"]
            second_home = os.path.join(first_home, "second")
            os.makedirs(second_home)
            log_path = os.path.join(second_home, "engine.log")
            # A sandboxed DAW's engine: its own /var/tmp, so the single-instance lock does not meet ours.
            boot = 'mount -t tmpfs -o mode=1777 tmpfs /var/tmp && exec "$0" --cli'
            with open(log_path, "wb") as log:
                second = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                           boot, engine_binary()], stdout=log, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL, env=dict(os.environ, HOME=second_home))
            try:
                wait_until(lambda: "Quorvin Server could not bind HTTP port 8080." in open(log_path).read(), 15,
                           "the second engine's bind failure")
                for _ in range(40):
                    self.assertEqual(first_id, request("GET", "/api/v1/status").json()["desktopId"])
            finally:
                second.kill()
                second.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
