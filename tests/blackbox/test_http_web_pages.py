"""What a web page in the user's browser, or a request head that HTTP/1.1 forbids, can get out of
the engine, through the real binary, from loopback and from a LAN address: a Host that names
another site (a rebound name), an Origin or a browser's cross-site mark is refused before any
route runs, with nothing handed out or acted on, while the engine's own clients are served by
every name it answers to; a head that RFC 9112 refuses ends its connection, and the request
sent after it is never answered; take metadata nested far deeper than any take's is refused
with the engine's thread stacks at 2 MB."""

import qvsandbox

qvsandbox.enter(world_per_class=True)

import json
import os
import socket
import unittest

import takefixtures as tf
from qvhostile import PHONE_ADDR, REGISTER, SECRET, Phone, sources
from qvsandbox import Avahi, Engine, LeasedEngine, Peer, engine_identity, request, wait_until
from qvsandbox import http_exchange as exchange

FOREIGN_HOST = b"Host does not name this engine"
WEB_PAGE = b"Web pages cannot use this engine"
STATUS = "/api/v1/status"
DECISION = "/api/v2/pairing/requests/decision"
PAIRING_STATUS = "/api/v2/pairing/requests/status"


def raw(method, path, lines, body=b"", version="HTTP/1.1"):
    """A request head of exactly these lines (bytes or text), with a Content-Length for a body."""
    head = [("%s %s %s" % (method, path, version)).encode()]
    head += [line if isinstance(line, bytes) else line.encode() for line in lines]
    if body:
        head.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def follow(host):
    """A plain request sent in the same write after the one under test: answered only if the engine
    took the first to end where it did not."""
    return raw("GET", STATUS, ["Host: " + host])


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


class WebPages(unittest.TestCase):
    """A phone's pairing request waits for the user's decision while pages try the routes that hand
    out the token, approve a pairing, take a lease or start a Remote Session."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.peer.exec(["ip", "addr", "add", PHONE_ADDR + "/24", "dev", cls.peer.peer_if])
        cls.engine = Engine("--cli")
        cls.identity = engine_identity()
        cls.phone = Phone(cls.peer, cls.identity)
        status, _ = cls.phone.post_json("/api/v2/pairing/requests", {
            "requestId": "req-phone", "requestSecret": SECRET, "androidDeviceId": "android-phone"})
        assert status == 202, status

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def test_page_requests_are_refused_before_routing(self):
        machine = socket.gethostname()
        page_text = b"text/plain"
        routes = [
            ("GET", "/api/v1/pairing-payload", b""),
            ("GET", STATUS, b""),
            ("GET", "/api/v2/pairing/info", b""),
            ("GET", "/api/v2/pairing/requests/pending", b""),
            ("GET", "/api/v1/nothing", b""),
            ("POST", DECISION, b'{"requestId":"req-phone","approved":true}'),
            ("POST", REGISTER, b'{"clientId":"page"}'),
            ("POST", PAIRING_STATUS, json.dumps({"requestId": "req-phone", "requestSecret": SECRET}).encode()),
            ("POST", "/api/v1/remote/create", b"{}"),
            ("POST", "/api/v1/pair/confirm", b"{}"),
        ]
        # (name, Host line or None for the engine's own, further lines, HTTP version, refusal)
        marks = [
            ("another name", "Host: attacker.example:8080", [], "HTTP/1.1", FOREIGN_HOST),
            ("another name without a port", "Host: attacker.example", [], "HTTP/1.1", FOREIGN_HOST),
            ("a name that ends like the machine's", "Host: evil-%s:8080" % machine, [], "HTTP/1.1", FOREIGN_HOST),
            ("a name that starts like the machine's", "Host: %s.attacker.example" % machine, [], "HTTP/1.1",
             FOREIGN_HOST),
            ("a name under localhost", "Host: evil.localhost:8080", [], "HTTP/1.1", FOREIGN_HOST),
            ("an address followed by a name", "Host: 127.0.0.1.attacker.example:8080", [], "HTTP/1.1", FOREIGN_HOST),
            ("an empty one", "Host:", [], "HTTP/1.1", FOREIGN_HOST),
            ("none on HTTP/1.0", "", [], "HTTP/1.0", FOREIGN_HOST),
            ("Origin of another site", None, ["Origin: http://attacker.example:8080"], "HTTP/1.1", WEB_PAGE),
            ("Origin null", None, ["Origin: null"], "HTTP/1.1", WEB_PAGE),
            ("Origin of the engine's own address", None, ["Origin: http://127.0.0.1:8080"], "HTTP/1.1", WEB_PAGE),
            ("cross-site fetch", None, ["Sec-Fetch-Site: cross-site"], "HTTP/1.1", WEB_PAGE),
            ("same-site fetch", None, ["Sec-Fetch-Site: same-site"], "HTTP/1.1", WEB_PAGE),
            ("same-origin fetch", None, ["Sec-Fetch-Site: same-origin"], "HTTP/1.1", WEB_PAGE),
        ]
        secrets = [self.identity["pairingToken"].encode(), self.identity["desktopId"].encode()]
        for source in sources(self.peer):
            for name, host_line, lines, version, refusal in marks:
                for method, path, body in routes:
                    with self.subTest(source=source.name, marks=name, route="%s %s" % (method, path)):
                        head = [host_line if host_line is not None else "Host: " + source.host] + lines
                        head = [line for line in head if line]
                        if body:
                            head.append("Content-Type: text/plain")
                        with source.connect() as sock:
                            reply, closed = exchange(sock, raw(method, path, head, body, version) + follow(source.host))
                        self.assertTrue(reply.startswith(b"HTTP/1.1 403 "), reply[:200])
                        self.assertEqual(refusal, body_of(reply))
                        self.assertIn(page_text, reply.partition(b"\r\n\r\n")[0].lower())
                        self.assertTrue(closed, "connection left open")
                        self.assertEqual(1, reply.count(b"HTTP/1.1 "), reply)
                        for secret in secrets:
                            self.assertNotIn(secret, reply)

        # Nothing was acted on: the phone's request still waits, no lease was taken.
        status, reply = self.phone.post_json(PAIRING_STATUS, {"requestId": "req-phone", "requestSecret": SECRET})
        self.assertEqual((202, "pending"), (status, reply.get("state")))
        self.assertNotIn(self.identity["pairingToken"], json.dumps(reply))
        pending = request("GET", "/api/v2/pairing/requests/pending").json()
        self.assertEqual(["req-phone"], [r["requestId"] for r in pending["requests"]])
        self.assertEqual(0, request("GET", STATUS).json()["engineClientCount"])
        self.assertIsNone(self.engine.proc.poll())


    # Every GET route of the engine. A page can make the browser send these without Origin or
    # Sec-Fetch-Site (an image, a script, a frame): they must only read.
    GET_ROUTES = ["/api/v1/remote/status", STATUS, "/api/v2/pairing/info", "/api/v2/pairing/requests/pending",
                  "/api/v1/pairing-payload", "/api/v1/live/status", "/api/v1/daw/insert/anything"]

    def engine_state(self):
        """What a route could change: identity, pairing requests, leases, sessions, takes."""
        with open(os.path.join(os.environ["HOME"], ".quorvin", "config.json"), "rb") as f:
            identity = f.read()
        pending = request("GET", "/api/v2/pairing/requests/pending").json()["requests"]
        for entry in pending:
            entry.pop("expiresInSeconds")
        status, reply = self.phone.post_json(PAIRING_STATUS, {"requestId": "req-phone", "requestSecret": SECRET})
        recordings = os.path.join(os.environ["HOME"], "Music", "Quorvin", "Recordings")
        live = request("GET", "/api/v1/live/status").json()
        return {"identity": identity, "pending": pending, "phone": (status, reply.get("state")),
                "clients": request("GET", STATUS).json()["engineClientCount"],
                "live": (live["state"], live["sessionId"], live["generation"]),
                "takes": sorted(os.listdir(recordings)) if os.path.isdir(recordings) else []}

    def test_plain_gets_only_read(self):
        before = self.engine_state()
        for source in sources(self.peer):
            for path in self.GET_ROUTES:
                for method in ("GET", "HEAD"):
                    with self.subTest(source=source.name, route="%s %s" % (method, path)):
                        with source.connect() as sock:
                            reply, _ = exchange(sock, raw(method, path, ["Host: " + source.host, "Accept: image/*",
                                                                         "Connection: close"]))
                        # Answered by the route, not refused by the web guard.
                        self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply[:200])
                        self.assertNotIn(b"Web pages cannot use this engine", reply)
                        self.assertNotIn(b"Host does not name this engine", reply)
        self.assertEqual(before, self.engine_state())


class OwnClients(unittest.TestCase):
    """The engine's own clients name it by address, as localhost, by the machine's host name or by
    the .local name its DNS-SD registration advertises (here the daemon's, unlike the machine's)."""

    ADVERTISED = "qv-web"

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.avahi = Avahi(cls.peer.engine_if, cls.ADVERTISED)
        cls.engine = Engine("--cli", env=cls.avahi.env())

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.avahi.close()
        cls.peer.close()

    def status_via(self, source, host, lines=()):
        with source.connect() as sock:
            reply, _ = exchange(sock, raw("GET", STATUS, ["Host: " + host, "Connection: close"] + list(lines)))
        return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0, body_of(reply)

    def test_every_name_of_the_engine_is_served(self):
        machine = socket.gethostname()
        advertised = self.ADVERTISED + ".local"
        # The registration settles its name with the daemon once discovery has started.
        loopback, lan = sources(self.peer)
        wait_until(lambda: self.status_via(loopback, advertised)[0] == 200, 20, "the advertised name to be served")
        hosts = ["127.0.0.1:8080", "127.0.0.1", Peer.LAN_HOST, Peer.LAN_ADDR, "localhost", "localhost:8080",
                 "LocalHost:8080", "[::1]:8080", "[::1]", machine, machine.upper() + ":8080", advertised,
                 advertised.upper() + ":8080", "Qv-Web.Local"]
        for source in (loopback, lan):
            for host in hosts:
                with self.subTest(source=source.name, host=host):
                    status, body = self.status_via(source, host)
                    self.assertEqual(200, status, body)
                    self.assertEqual("Quorvin", json.loads(body)["app"])
            with self.subTest(source=source.name, host="the user's own navigation"):
                self.assertEqual(200, self.status_via(source, source.host, ["Sec-Fetch-Site: none"])[0])
            if machine.lower() != self.ADVERTISED:
                with self.subTest(source=source.name, host="the machine's name under .local"):
                    # Not what DNS-SD advertises for this engine: another host may hold it.
                    self.assertEqual((403, FOREIGN_HOST), self.status_via(source, machine + ".local:8080"))
        # Clients that set Host themselves: Python's (as the tests and the plug-in's probes send
        # it) and curl from the LAN.
        self.assertEqual(200, request("GET", STATUS).status)
        self.assertEqual(200, request("GET", STATUS, host="localhost").status)
        status, text = self.peer.curl("GET", STATUS)
        self.assertEqual(200, status, text)
        status, text = self.peer.curl("POST", "/api/v2/pairing/requests", {
            "requestId": "req-lan", "requestSecret": SECRET, "androidDeviceId": "android-lan"})
        self.assertEqual(202, status, text)


class RefusedHeads(LeasedEngine, unittest.TestCase):
    """Heads that RFC 9112 refuses, each followed in the same write by a plain request. With a
    lease and the identity an upload's body is read, by its chunks."""

    def test_refused_heads_end_the_connection(self):
        ident = ["X-Quorvin-Desktop-Id: " + self.identity["desktopId"],
                 "X-Quorvin-Pairing-Token: " + self.identity["pairingToken"]]
        upload = ["Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY] + ident
        control = ["Content-Type: application/json"]
        lease = b'{"clientId":"daw"}'
        # (name, method, path, lines after Host (None: no Host line), body, status of the one reply)
        cases = [
            ("chunked and a length on the upload", "POST", "/api/v1/takes",
             upload + ["Transfer-Encoding: chunked", "Content-Length: 6"], b"0\r\n\r\nX", 400),
            ("chunked with a tab and a length on the upload", "POST", "/api/v1/takes",
             upload + ["Transfer-Encoding: chunked\t", "Content-Length: 6"], b"0\r\n\r\nX", 400),
            ("a length and then chunked on the upload", "POST", "/api/v1/takes",
             upload + ["Content-Length: 6", "Transfer-Encoding: chunked"], b"0\r\n\r\nX", 400),
            ("chunked and a length on a control route", "POST", "/api/v1/engine-clients/heartbeat",
             control + ["Transfer-Encoding: chunked", "Content-Length: 6"], b"0\r\n\r\nX", 413),
            ("a name with obs-text", "POST", "/api/v1/engine-clients/heartbeat",
             control + [b"Content-Length\x85: %d" % len(lease)], lease, 400),
            ("a name with a control character", "POST", "/api/v1/engine-clients/heartbeat",
             control + [b"Transfer-Encoding\x01: chunked"], lease, 400),
            ("a name with brackets", "POST", "/api/v1/engine-clients/heartbeat",
             control + ["X-Invalid[]: x"], lease, 400),
            ("a line without a colon", "POST", "/api/v1/engine-clients/heartbeat",
             control + ["Content-Length %d" % len(lease)], lease, 400),
            ("a bare CR before a name", "GET", STATUS, ["\rSome-Header: Test"], b"", 400),
            ("a bare CR inside a value", "POST", "/api/v1/engine-clients/heartbeat",
             control + [b"X: X\r\x01Transfer-Encoding: chunked"], lease, 400),
            ("a NUL in a value", "GET", STATUS, [b"X-Name: a\x00b"], b"", 400),
            ("a NUL in a name", "GET", STATUS, [b"X\x00Name: b"], b"", 400),
            ("an escape in a value", "GET", STATUS, [b"X-Name: \x1b[1m"], b"", 400),
            ("no Host", "GET", STATUS, None, b"", 400),
            ("two Host lines", "GET", STATUS, ["Host: 127.0.0.1:8080"], b"", 400),
        ]
        for source in sources(self.peer):
            for name, method, path, lines, body, status in cases:
                with self.subTest(source=source.name, head=name):
                    head = [] if lines is None else ["Host: " + source.host] + lines
                    data = raw(method, path, head, b"", "HTTP/1.1")
                    # The body goes as given, framed by the lines under test only.
                    data = data + body + follow(source.host)
                    with source.connect() as sock:
                        reply, closed = exchange(sock, data)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:300])
                    self.assertTrue(closed, "connection left open")
                    self.assertEqual(1, reply.count(b"HTTP/1.1 "), reply)
        # The same plain request on a connection of its own is served, five to a connection.
        for source in sources(self.peer):
            with source.connect() as sock:
                sock.sendall(follow(source.host) * 5)
                replies = tf.read_replies(sock, 5)
            self.assertEqual([200] * 5, [r[0] for r in replies], source.name)
        self.assertIsNone(self.engine.proc.poll())


class DeepMetadata(LeasedEngine, unittest.TestCase):
    """A paired phone's take whose metadata nests 30,000 arrays deep (within its 64 KiB), to an
    engine whose threads have 2 MB stacks."""

    ENGINE_OPTIONS = {"stack_kib": 2048}

    def upload(self, source, metadata, audio):
        body = tf.take_body(metadata, audio)
        with source.connect() as sock:
            sock.settimeout(30)
            sock.sendall(tf.upload_head(self.identity, len(body), host=source.host) + body)
            status, _, reply = tf.read_reply(sock, timeout=30)
        return status, json.loads(reply or b"null")

    def test_deep_metadata_is_refused_and_the_engine_serves_on(self):
        with open("/proc/%d/limits" % self.engine.proc.pid) as f:
            limit = [line for line in f if line.startswith("Max stack size")][0].split()
        self.assertEqual("2097152", limit[3])
        for source in sources(self.peer):
            for depth in (30000, 65):
                with self.subTest(source=source.name, depth=depth):
                    audio = tf.simple_wav(frames=2000, tag=1)
                    meta = tf.metadata_for(audio, title="deep")
                    text = json.dumps(meta)[:-1] + ', "deep": ' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
                    self.assertLessEqual(len(text), 65536)
                    status, reply = self.upload(source, text.encode(), audio)
                    self.assertEqual((400, {"error": "Invalid take metadata", "ok": False}), (status, reply))
                    self.assertIsNone(self.engine.proc.poll(), self.engine.output())
                    self.assertEqual(200, request("GET", STATUS).status)
            with self.subTest(source=source.name, depth="64, brackets in a string"):
                audio = tf.simple_wav(frames=2000, tag=1)
                meta = tf.metadata_for(audio, title="brackets", notes="[" * 1000 + "{" * 1000)
                text = json.dumps(meta)[:-1] + ', "deep": ' + "[" * 63 + "]" * 63 + "}"
                status, reply = self.upload(source, text.encode(), audio)
                self.assertEqual((200, "received"), (status, reply.get("message")), reply)


if __name__ == "__main__":
    unittest.main(verbosity=2)
