"""The Remote Session routes of the real engine: loopback with a live lease only, the exact
replies, the fixed error text, and the coordinator's published status behind them."""

import qvsandbox

qvsandbox.enter()

import json
import time
import unittest

import fake_signal
from qvsandbox import Engine, Peer, raw_request, request, wait_until

REGISTER = "/api/v1/engine-clients/register"
HEARTBEAT = "/api/v1/engine-clients/heartbeat"
UNREGISTER = "/api/v1/engine-clients/unregister"
STATUS = "/api/v1/remote/status"
LOCAL_PLUGIN = b'{"ok":false,"error":"Active local plugin required"}'
FAILED = b'{"ok":false,"error":"Invalid, expired or unavailable remote session. Generate a new code."}'
SINGER = "0123456789abcdef0123456789abcdef"
RELAY_REFUSED = "Invalid STUN server URL (only stun: is supported): turn:relay.invalid:3478"


def compact(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def op(name, body=None, headers=None):
    return request("POST", "/api/v1/remote/" + name, body, headers)


class RemoteRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = fake_signal.trusted_certificates()
        cls.signal = fake_signal.FakeSignal(cls.certs).start()
        # A relay server is refused by the peer layer, so every create fails at once and the
        # failure path is published deterministically (the success path is the coordinator's
        # own tests, against a stand-in host).
        cls.engine = Engine("--cli", env={"QUORVIN_SIGNALING_URL": fake_signal.BASE_URL,
                                          "QUORVIN_STUN_SERVER": "turn:relay.invalid:3478"})
        cls.peer = Peer()
        cls.identity = qvsandbox.identity_headers(qvsandbox.engine_identity())

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()
        cls.signal.stop()

    def setUp(self):
        request("POST", REGISTER, {"clientId": "daw"})

    def tearDown(self):
        request("POST", UNREGISTER, {"clientId": "daw"})

    def status(self):
        request("POST", REGISTER, {"clientId": "daw"})  # keep the lease alive while polling
        r = request("GET", STATUS)
        self.assertEqual(200, r.status, r.text)
        return r.json()

    def wait_state(self, wanted, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            doc = self.status()
            if doc.get("state") == wanted:
                return doc
            time.sleep(0.05)
        self.fail("state %r not reached: %s" % (wanted, self.status()))

    def test_local_plugin_required(self):
        before = self.status()
        request("POST", UNREGISTER, {"clientId": "daw"})
        for method, path in (("GET", STATUS), ("POST", "/api/v1/remote/create"),
                             ("POST", "/api/v1/remote/decision"), ("POST", "/api/v1/remote/end")):
            with self.subTest(path=path):
                r = request(method, path, b"{}")
                self.assertEqual((403, LOCAL_PLUGIN), (r.status, r.body))
                self.assertEqual("application/json", r.header("Content-Type"))

        # A LAN peer is refused even with valid identity headers and a live lease.
        request("POST", REGISTER, {"clientId": "daw"})
        for method, path in (("GET", STATUS), ("POST", "/api/v1/remote/create")):
            with self.subTest(peer="lan", path=path):
                body = "{}" if method == "POST" else None
                status, text = self.peer.curl(method, path, body, headers=self.identity)
                self.assertEqual((403, LOCAL_PLUGIN.decode()), (status, text))
        status, text = self.peer.curl("GET", STATUS, source=Peer.PUBLIC_ADDR)
        self.assertEqual((403, "Private LAN access only"), (status, text))
        self.assertEqual(before, self.status(), "refused requests changed nothing")

    def test_create_and_end(self):
        # The body of create is ignored, JSON or not.
        r = op("create", "not json at all", {"Content-Type": "text/plain"})
        self.assertEqual(200, r.status)
        self.assertEqual("application/json", r.header("Content-Type"))
        # The reply is the published status right after the command was queued: "starting",
        # unless the worker has already run the command (this host fails at once).
        if r.json()["state"] == "starting":
            self.assertEqual(b'{"ok":true,"state":"starting"}', r.body)
        else:
            self.assertEqual("unavailable", r.json()["state"])

        # The host cannot open a session with a relay server configured; the failure is
        # published with the host's sentence, and no room was asked of the service.
        doc = self.wait_state("unavailable")
        self.assertEqual(RELAY_REFUSED, doc["error"])
        self.assertEqual("", doc["code"])
        self.assertEqual([], doc["requests"])
        self.assertEqual(0, doc["expiresAtMs"])
        self.assertNotIn("invitation", doc)
        self.assertEqual([], self.signal.requests_to())
        r = request("GET", STATUS)
        self.assertEqual(compact(r.json()), r.text, "status reply is compact with sorted keys")

        r = op("end", b"[1,2")
        self.assertEqual(200, r.status)
        if r.json()["state"] == "stopping":
            self.assertEqual(b'{"ok":true,"state":"stopping"}', r.body)
        else:
            self.assertEqual("idle", r.json()["state"])
        doc = self.wait_state("idle")
        self.assertEqual("", doc["error"])
        # The worker is still there for the next session.
        self.assertEqual(200, op("create").status)
        self.wait_state("unavailable")
        op("end")
        self.wait_state("idle")

    def test_decision_bodies(self):
        before = self.status()
        cases = [
            (b"", 400),
            (b"{oops", 400),
            (b"[]", 400),
            (b'{"approved": true}', 400),
            (b'{"requestId": "%s"}' % SINGER.encode(), 400),
            (b'{"requestId": "%s", "approved": "true"}' % SINGER.encode(), 400),
            (b'{"requestId": "%s", "approved": 1}' % SINGER.encode(), 400),
            (b'{"requestId": 5, "approved": true}', 400),
            (b'{"requestId": "%s", "approved": true}' % SINGER.upper().encode(), 400),
            (b'{"requestId": "%s", "approved": true}' % SINGER[1:].encode(), 400),
            (b'{"requestId": "01234567-89ab-cdef-0123-456789abcdef", "approved": true}', 400),
            (b'{"requestId": "%s", "approved": true, "extra": 1}' % SINGER.encode(), 200),
            (b'{"requestId": "%s", "approved": false}' % SINGER.encode(), 200),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                r = op("decision", body, {"Content-Type": "application/json"})
                self.assertEqual(expected, r.status, r.text)
                self.assertEqual("application/json", r.header("Content-Type"))
                if expected == 400:
                    self.assertEqual(FAILED, r.body)
                else:
                    # The published status, unchanged: without a room the decision is dropped.
                    self.assertEqual(compact(r.json()), r.text)
                    self.assertEqual(before, r.json())
        time.sleep(0.3)
        self.assertEqual([], self.signal.requests_to())

    def test_guard_and_unknown_operations(self):
        reply = raw_request(b"POST /api/v1/remote/create HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n"
                            b"Content-Length: 70000\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 413"), reply[:60])
        self.assertTrue(reply.endswith(b"Control request too large"), reply[-60:])
        for method, path in (("POST", "/api/v1/remote/start"), ("GET", "/api/v1/remote/create"),
                             ("POST", "/api/v1/remote/status"), ("POST", "/api/v1/remote/create/x")):
            with self.subTest(method=method, path=path):
                self.assertEqual(404, request(method, path).status)


class LeaseRule(unittest.TestCase):
    """The routes need a lease younger than its lifetime (shortened to 2 s here)."""

    def test_lease_must_be_live(self):
        engine = Engine("--cli", env={"QUORVIN_TEST_TIMINGS": "leaseTtl=2000"})
        self.addCleanup(engine.stop)
        before = time.monotonic()
        request("POST", REGISTER, {"clientId": "old"})
        self.assertEqual(200, request("GET", STATUS).status)
        wait_until(lambda: request("GET", STATUS).status == 403, 30, "the lease to lapse", 0.1)
        self.assertGreaterEqual(time.monotonic() - before, 2.0)
        r = request("GET", STATUS)
        self.assertEqual((403, LOCAL_PLUGIN), (r.status, r.body))
        request("POST", HEARTBEAT, {"clientId": "old"})
        self.assertEqual(200, request("GET", STATUS).status)
        request("POST", UNREGISTER, {"clientId": "old"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
