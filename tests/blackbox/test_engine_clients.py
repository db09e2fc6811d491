"""Engine-client leases, idle shutdown and the request guard's network and size rules."""

import qvsandbox

qvsandbox.enter()

import json
import time
import unittest

from qvsandbox import Engine, Peer, raw_request, request, wait_until

REGISTER = "/api/v1/engine-clients/register"
HEARTBEAT = "/api/v1/engine-clients/heartbeat"
UNREGISTER = "/api/v1/engine-clients/unregister"
IDLE_LINE = "No active Quorvin plugin clients; requesting helper shutdown."


def lease(path, client_id):
    return request("POST", path, {"clientId": client_id})


class Leases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine("--cli")
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def test_register_heartbeat_unregister(self):
        r = lease(REGISTER, "daw-a")
        self.assertEqual(200, r.status)
        self.assertEqual("application/json", r.header("Content-Type"))
        self.assertEqual('{"clientCount":1,"clientId":"daw-a","leaseTtlMs":8000,"ok":true}', r.text)
        self.assertEqual(1, lease(HEARTBEAT, "daw-a").json()["clientCount"])
        self.assertEqual(2, lease(REGISTER, "daw-b").json()["clientCount"])
        self.assertEqual(1, lease(UNREGISTER, "daw-a").json()["clientCount"])
        self.assertEqual(1, lease(UNREGISTER, "never-seen").json()["clientCount"])
        self.assertEqual(0, lease(UNREGISTER, "daw-b").json()["clientCount"])

    def test_bad_bodies(self):
        cases = [
            (b"", "clientId is required"),
            (b"{}", "clientId is required"),
            (b'{"clientId": ""}', "clientId is required"),
            (b"[1]", "[json.exception.type_error"),
            (b'{"clientId": 5}', "[json.exception.type_error"),
            (b"{oops", "[json.exception.parse_error"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                r = request("POST", REGISTER, body, {"Content-Type": "application/json"})
                self.assertEqual(400, r.status)
                doc = r.json()
                self.assertEqual(["error", "ok"], list(doc))
                self.assertFalse(doc["ok"])
                self.assertTrue(doc["error"].startswith(error), doc["error"])

    def test_lan_and_public_peers(self):
        status, text = self.peer.curl("POST", REGISTER, {"clientId": "x"})
        self.assertEqual(403, status)
        self.assertEqual({"error": "Engine lifecycle is loopback-only", "ok": False}, json.loads(text))
        status, text = self.peer.curl("POST", REGISTER, {"clientId": "x"}, source=Peer.PUBLIC_ADDR)
        self.assertEqual((403, "Private LAN access only"), (status, text))
        # Unknown paths are the library's 404, also for a public peer.
        status, _ = self.peer.curl("GET", "/api/v1/nothing", source=Peer.PUBLIC_ADDR)
        self.assertEqual(404, status)

    def test_control_request_size_rule(self):
        def raw(headers, body=b""):
            head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n%s\r\n" % (REGISTER, headers)
            reply = raw_request(head.encode() + body)
            line, _, rest = reply.partition(b"\r\n")
            return int(line.split()[1]), rest.partition(b"\r\n\r\n")[2]

        body = b'{"clientId":"size"}'
        cases = [
            ("Content-Length: %d\r\n" % len(body), body, 200),
            ("Content-Length: 65536\r\n", body + b" " * (65536 - len(body)), 200),
            ("Content-Length: 65537\r\n", b"", 413),
            ("Content-Length: abc\r\n", b"", 400),
            ("Content-Length: -1\r\n", b"", 400),
            ("Content-Length: 99999999999999999999999\r\n", b"", 413),
            ("Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n", 413),
            ("transfer-encoding: gzip\r\n", b"", 413),
        ]
        for headers, payload, expected in cases:
            with self.subTest(headers=headers):
                status, reply = raw(headers, payload)
                self.assertEqual(expected, status, reply)
                if expected == 413:
                    self.assertEqual(b"Control request too large", reply)
        lease(UNREGISTER, "size")

    def test_unknown_route_is_answered_without_reading_the_body(self):
        # A peer announcing a huge body to a path without a route gets 404 at once.
        import socket
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
            s.sendall(b"POST /api/v1/unknown HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 1000000000\r\n\r\n")
            reply = s.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:100])


    def test_refused_body_is_never_read_as_a_request(self):
        # The unread body of a refused request may hold what looks like a request; the connection
        # ends after the refusal, so it is never answered.
        smuggled = ('POST %s HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 22\r\n\r\n{"clientId":"hidden"}\n' % REGISTER).encode()
        cases = [
            ("path without a route", "POST /api/v1/unknown HTTP/1.1\r\n", 404),
            ("control request too large", "POST %s HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" % REGISTER, 413),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                reply = raw_request(("%sHost: 127.0.0.1:8080\r\nContent-Length: %d\r\n\r\n" % (head, len(smuggled))).encode()
                                    + smuggled)
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d" % expected), reply[:200])
                self.assertEqual(1, reply.count(b"HTTP/1.1 "), reply)


# The lease rules shortened (lease 1 s, start grace 1.5 s, idle limit 1 s); RealLeaseRules and
# RealStartGrace keep one check of each on the built-in durations.
SHORT = {"QUORVIN_TEST_TIMINGS": "leaseTtl=1000,startGrace=1500,idleLimit=1000"}
SHORT_TTL, SHORT_GRACE, SHORT_IDLE = 1.0, 1.5, 1.0


def client_count(client_id):
    return lease(HEARTBEAT, client_id).json()["clientCount"]


class IdleShutdown(unittest.TestCase):
    def test_helper_quits_after_the_idle_limit_from_the_last_lease(self):
        engine = Engine(env=SHORT)
        try:
            self.assertIn("Test timings in effect: leaseTtl=1000, startGrace=1500, idleLimit=1000\n",
                          engine.output())
            self.assertEqual(200, lease(REGISTER, "daw").status)
            before = time.monotonic()
            self.assertEqual(0, lease(UNREGISTER, "daw").json()["clientCount"])
            self.assertEqual(0, engine.wait(30))
            self.assertGreaterEqual(time.monotonic() - before, SHORT_IDLE)
            out = engine.output()
            self.assertIn(IDLE_LINE, out)
            self.assertLess(out.index(IDLE_LINE), out.index("Quorvin Server Stopped."))
        finally:
            engine.stop()

    def test_no_client_ever_and_expiry_in_terminal_mode(self):
        # In terminal mode nothing quits: the idle line comes after the start grace and the
        # idle limit, and from then on leases are no longer expired.
        before = time.monotonic()
        engine = Engine("--cli", env=SHORT)
        try:
            engine.wait_for_log(IDLE_LINE, timeout=30)
            self.assertGreaterEqual(time.monotonic() - before, SHORT_GRACE + SHORT_IDLE)
            self.assertIsNone(engine.proc.poll())
            self.assertEqual(1, lease(REGISTER, "late").json()["clientCount"])
            time.sleep(2 * SHORT_TTL)
            self.assertEqual(2, lease(REGISTER, "later").json()["clientCount"])
        finally:
            engine.stop()

    def test_renewed_lease_never_expires_and_stale_one_does(self):
        # The idle limit lies beyond the test: should this process stall for longer than a lease
        # between two renewals, the lease may lapse, rightly, and the engine must not quit then.
        engine = Engine(env={"QUORVIN_TEST_TIMINGS": "leaseTtl=1000,startGrace=1500,idleLimit=600000"})
        try:
            lease(REGISTER, "steady")
            before = time.monotonic()
            lease(REGISTER, "stale")
            # "stale" goes once it is older than the lease; "steady", renewed, is still counted.
            wait_until(lambda: client_count("steady") == 1, 30, "the stale lease to expire", 0.1)
            self.assertGreaterEqual(time.monotonic() - before, SHORT_TTL)
            # Renewed every fifth of a lease, "steady" is counted by the status just before each
            # renewal. A round counts only when the status was answered less than a lease after the
            # last renewal went out (the engine saw both in between); rounds after a stall of this
            # process prove nothing and are left out. At least ten rounds, over two leases at least.
            started = time.monotonic()
            renewed = time.monotonic()
            self.assertEqual(1, client_count("steady"))
            counted = 0
            while counted < 10 or time.monotonic() - started < 2 * SHORT_TTL:
                self.assertLess(time.monotonic() - started, 120, "fewer than ten rounds without a stall")
                time.sleep(SHORT_TTL / 5)
                seen = request("GET", "/api/v1/status").json()["engineClientCount"]
                if time.monotonic() - renewed < SHORT_TTL:
                    self.assertEqual(1, seen, "a lease renewed less than a lease ago was dropped")
                    counted += 1
                renewed = time.monotonic()
                self.assertEqual(1, client_count("steady"))
            self.assertIsNone(engine.proc.poll())
        finally:
            engine.stop()


class RealLeaseRules(unittest.TestCase):
    def test_built_in_lease_and_idle_limit(self):
        engine = Engine()
        try:
            lease(REGISTER, "steady")
            before = time.monotonic()
            lease(REGISTER, "stale")
            wait_until(lambda: client_count("steady") == 1, 60, "the stale lease to expire", 1.0)
            self.assertGreaterEqual(time.monotonic() - before, 8.0)
            before = time.monotonic()
            self.assertEqual(0, lease(UNREGISTER, "steady").json()["clientCount"])
            self.assertEqual(0, engine.wait(60))
            self.assertGreaterEqual(time.monotonic() - before, 10.0)
            self.assertIn(IDLE_LINE, engine.output())
        finally:
            engine.stop()


class RealStartGrace(unittest.TestCase):
    def test_built_in_start_grace(self):
        # The idle limit shortened (RealLeaseRules checks the built-in one).
        before = time.monotonic()
        engine = Engine(env={"QUORVIN_TEST_TIMINGS": "idleLimit=1000"})
        try:
            self.assertEqual(0, engine.wait(90))
            self.assertGreaterEqual(time.monotonic() - before, 15.0 + SHORT_IDLE)
            self.assertIn(IDLE_LINE, engine.output())
        finally:
            engine.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
