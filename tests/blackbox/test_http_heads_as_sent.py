"""Request heads read as they were sent, through the real binary, from loopback and from a LAN
address: header values reach the routes without percent-decoding (an encoded pairing token or
desktop id is refused, encoded CR, LF and NUL never reach a log line, an encoded "chunked" frames
no body); a client that sends "Expect: 100-continue" is asked for its body only when a route
will read it; and a client whose body the engine refuses unread reads its refusal, not a reset."""

import qvsandbox

qvsandbox.enter(world_per_class=True)

import json
import os
import socket
import threading
import time
import unittest

import takefixtures as tf
from qvhostile import sources
from qvsandbox import LeasedEngine, http_exchange, request

VALIDATE = "/api/v1/session/validate"
TAKES = "/api/v1/takes"
INTERIM = b"HTTP/1.1 100 Continue\r\n\r\n"


def percent_encoded(text):
    return "".join("%%%02X" % ord(c) for c in text)


def head(method, path, lines):
    return ("%s %s HTTP/1.1\r\n" % (method, path) + "".join(line + "\r\n" for line in lines) + "\r\n").encode()


def status_of(reply):
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.1 ") and reply[9:12].isdigit() else 0


def body_of(reply):
    return reply.partition(b"\r\n\r\n")[2]


class HeaderValues(LeasedEngine, unittest.TestCase):
    """Identity headers, Host and Transfer-Encoding sent percent-encoded."""

    ENGINE_OPTIONS = {"env": {"QUORVIN_TEST_TIMINGS": "uploadRateWindow=1000"}}

    def validate(self, source, desktop_id, token, extra=()):
        lines = ["Host: " + source.host, "X-Quorvin-Desktop-Id: " + desktop_id, "X-Quorvin-Pairing-Token: " + token,
                 "Content-Length: 0", "Connection: close"] + list(extra)
        with source.connect() as sock:
            reply, _ = http_exchange(sock, head("POST", VALIDATE, lines))
        return status_of(reply), body_of(reply)

    def test_an_encoded_identity_is_refused(self):
        desktop_id, token = self.identity["desktopId"], self.identity["pairingToken"]
        # (name, desktop id sent, token sent, status)
        cases = [
            ("as issued", desktop_id, token, 200),
            ("the token percent-encoded", desktop_id, percent_encoded(token), 401),
            ("the token's first letter encoded", desktop_id, percent_encoded(token[0]) + token[1:], 401),
            ("the desktop id percent-encoded", percent_encoded(desktop_id), token, 401),
            ("the token in %u escapes", desktop_id, "".join("%%u%04X" % ord(c) for c in token), 401),
        ]
        for source in sources(self.peer):
            for name, sent_id, sent_token, status in cases:
                with self.subTest(source=source.name, identity=name):
                    self.take_lease()  # the route answers 409 without one
                    got, body = self.validate(source, sent_id, sent_token)
                    self.assertEqual(status, got, body)
                    if status == 401:
                        self.assertEqual({"error": "Invalid or expired pairing token", "ok": False}, json.loads(body))

    def test_encoded_line_breaks_never_reach_a_route_or_the_log(self):
        desktop_id, token = self.identity["desktopId"], self.identity["pairingToken"]
        injected = "%0d%0aX-Injected: 1"
        for source in sources(self.peer):
            with self.subTest(source=source.name, header="Host"):
                with source.connect() as sock:
                    reply, closed = http_exchange(sock, head("GET", "/api/v1/status", [
                        "Host: " + source.host + injected, "Connection: close"]))
                self.assertEqual(403, status_of(reply), reply[:200])
                self.assertEqual(b"Host does not name this engine", body_of(reply))
            for name, sent_id, sent_token in [("desktop id", desktop_id + injected, token),
                                              ("token", desktop_id, token + "%00" + injected)]:
                with self.subTest(source=source.name, header=name):
                    self.take_lease()
                    self.assertEqual(401, self.validate(source, sent_id, sent_token)[0])
            with self.subTest(source=source.name, header="a pairing request's"):
                body = json.dumps({"requestId": "req-encoded", "requestSecret": "0123456789abcdef" * 4,
                                   "androidDeviceId": "android-encoded"}).encode()
                lines = ["Host: " + source.host, "Content-Type: application/json" + injected,
                         "User-Agent: phone%0d%0aX-Injected: 1%00", "Content-Length: %d" % len(body), "Connection: close"]
                with source.connect() as sock:
                    reply, _ = http_exchange(sock, head("POST", "/api/v2/pairing/requests", lines) + body)
                self.assertTrue(reply.startswith(b"HTTP/1.1 "), reply[:200])
        self.assertEqual(200, request("GET", "/api/v1/status").status)
        output = self.engine.output()
        self.assertNotIn("\x00", output)
        self.assertNotIn("\r", output)
        self.assertFalse([line for line in output.splitlines() if line.lstrip().startswith("X-Injected")], output)

    def test_an_encoded_chunked_frames_no_body(self):
        # The connection and the route read the same framing: "%63hunked" is no coding the engine
        # reads, so the upload is refused at once, its body never read, and the connection ends
        # while the client still trickles.
        audio = tf.simple_wav(frames=4000)
        body = tf.take_body(tf.metadata_for(audio, title="encoded chunks"), audio)
        for source in sources(self.peer):
            with self.subTest(source=source.name):
                self.take_lease()
                lines = ["Host: " + source.host, "Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY,
                         "X-Quorvin-Desktop-Id: " + self.identity["desktopId"],
                         "X-Quorvin-Pairing-Token: " + self.identity["pairingToken"], "Transfer-Encoding: %63hunked"]
                with source.connect() as sock:
                    sock.sendall(head("POST", TAKES, lines))
                    sock.settimeout(0.2)
                    received = b""
                    closed = False
                    at = 0
                    deadline = time.monotonic() + 60
                    while not closed and time.monotonic() < deadline:
                        try:
                            sock.sendall(b"%x\r\n%s\r\n" % (1, body[at % len(body):at % len(body) + 1]))
                            at += 1
                            chunk = sock.recv(65536)
                            received += chunk
                            closed = chunk == b""
                        except socket.timeout:
                            continue
                        except OSError:
                            closed = True
                self.assertTrue(closed, "an upload framed %63hunked was still read after 60 s")
                self.assertEqual(411, status_of(received), received[:300])
                self.assertEqual({"error": "Content-Length required", "ok": False}, json.loads(body_of(received)))
        self.assertEqual([], [name for name in tf.listing(self.recordings()) if name.endswith(".wav")])

    def recordings(self):
        return os.path.join(os.environ["HOME"], "Music", "Quorvin", "Recordings")


class Continue(LeasedEngine, unittest.TestCase):
    """Clients that send their head with "Expect: 100-continue" and wait before sending the body."""

    def head_alone(self, source, data):
        """Sends a head and reads until the engine closes, sending no body: (reply, closed)."""
        with source.connect() as sock:
            return http_exchange(sock, data, timeout=10)

    def test_a_refused_request_gets_its_final_status_alone(self):
        lease = b'{"clientId":"daw"}'
        big = "Content-Length: %d" % (1 << 20)
        for source in sources(self.peer):
            ident = ["X-Quorvin-Desktop-Id: " + self.identity["desktopId"],
                     "X-Quorvin-Pairing-Token: " + self.identity["pairingToken"]]
            upload = ["Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY] + ident
            # (name, path, lines after Expect, status)
            cases = [
                ("a foreign Host", "/api/v1/engine-clients/heartbeat",
                 ["Host: attacker.example:8080", "Content-Length: %d" % len(lease)], 403),
                ("an Origin", "/api/v1/engine-clients/heartbeat",
                 ["Host: " + source.host, "Origin: http://attacker.example", "Content-Length: %d" % len(lease)], 403),
                ("a control body over its limit", "/api/v1/engine-clients/heartbeat", ["Host: " + source.host, big], 413),
                ("an unknown path", "/api/v1/nothing", ["Host: " + source.host, big], 404),
                ("a wrong pairing token", TAKES,
                 ["Host: " + source.host, "Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY,
                  "X-Quorvin-Desktop-Id: " + self.identity["desktopId"], "X-Quorvin-Pairing-Token: wrong", big], 401),
                ("an upload that is not multipart", TAKES,
                 ["Host: " + source.host, "Content-Type: text/plain"] + ident + [big], 400),
                ("an upload over 1 GiB", TAKES, ["Host: " + source.host] + upload + ["Content-Length: %d" % (2 << 30)],
                 413),
            ]
            for name, path, lines, status in cases:
                with self.subTest(source=source.name, request=name):
                    self.take_lease()
                    reply, closed = self.head_alone(source, head("POST", path, ["Expect: 100-continue"] + lines))
                    self.assertEqual(status, status_of(reply), reply[:300])
                    self.assertNotIn(b"100 Continue", reply)
                    self.assertTrue(closed, "connection left open")
            with self.subTest(source=source.name, request="without a lease"):
                self.assertEqual(200, request("POST", "/api/v1/engine-clients/unregister", {"clientId": "daw"}).status)
                reply, closed = self.head_alone(source, head("POST", TAKES, ["Expect: 100-continue", "Host: " + source.host]
                                                             + upload + [big]))
                self.assertEqual(409, status_of(reply), reply[:300])
                self.assertNotIn(b"100 Continue", reply)
                self.assertTrue(closed)
        self.take_lease()

    def test_a_body_a_route_reads_is_asked_for(self):
        for source in sources(self.peer):
            audio = tf.simple_wav(frames=3000, tag=1)
            meta = tf.metadata_for(audio, title="continued " + source.name)
            body = tf.take_body(meta, audio)
            lease = b'{"clientId":"daw"}'
            cases = [("a take upload", tf.upload_head(self.identity, len(body), host=source.host,
                                                      extra="Expect: 100-continue\r\n"), body, (200, "received"))]
            if source.name == "loopback":  # leases are the plug-in's, from loopback only
                cases.append(("a lease heartbeat", head("POST", "/api/v1/engine-clients/heartbeat", [
                    "Host: " + source.host, "Content-Type: application/json", "Expect: 100-continue",
                    "Content-Length: %d" % len(lease)]), lease, (200, None)))
            for name, data, payload, expected in cases:
                with self.subTest(source=source.name, request=name):
                    self.take_lease()
                    with source.connect() as sock:
                        sock.settimeout(15)
                        sock.sendall(data)
                        interim = b""
                        while len(interim) < len(INTERIM):
                            chunk = sock.recv(len(INTERIM) - len(interim))
                            if not chunk:
                                break
                            interim += chunk
                        self.assertEqual(INTERIM, interim)
                        sock.sendall(payload)
                        status, _, reply = tf.read_reply(sock, timeout=30)
                    parsed = json.loads(reply or b"null") or {}
                    self.assertEqual(expected, (status, parsed.get("message") if expected[1] else None), reply)


class ReadableRefusals(LeasedEngine, unittest.TestCase):
    """Clients that send a 256 KiB body in full before they read the refusal of its head."""

    BODY = b"x" * (256 * 1024)

    def send_then_read(self, source, data):
        """(reply, error): sends everything, then reads until the engine closes."""
        try:
            sock = source.connect()
        except OSError as e:
            return b"", "connect: %s" % e
        with sock:
            sock.settimeout(20)
            try:
                sock.sendall(data)
            except OSError as e:
                return b"", "send: %s" % e
            reply = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return reply, None
                    reply += chunk
            except OSError as e:
                return reply, "read: %s" % e

    def test_a_refused_body_does_not_reset_the_reply(self):
        length = "Content-Length: %d" % len(self.BODY)
        for source in sources(self.peer, timeout=20):
            # (name, path, lines, status)
            cases = [
                ("a foreign Host", "/api/v1/engine-clients/heartbeat", ["Host: attacker.example:8080", length], 403),
                ("an Origin", "/api/v1/engine-clients/heartbeat",
                 ["Host: " + source.host, "Origin: http://attacker.example", length], 403),
                ("a cross-site fetch", "/api/v1/takes", ["Host: " + source.host, "Sec-Fetch-Site: cross-site", length],
                 403),
                ("an unknown path", "/api/v1/nothing", ["Host: " + source.host, length], 404),
                ("chunks and a length", "/api/v1/engine-clients/heartbeat",
                 ["Host: " + source.host, "Transfer-Encoding: chunked", length], 413),
            ]
            for name, path, lines, status in cases:
                with self.subTest(source=source.name, request=name):
                    data = head("POST", path, lines) + self.BODY
                    results = [None] * 6

                    def client(i):
                        results[i] = self.send_then_read(source, data)

                    threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join(60)
                    for i, (reply, error) in enumerate(results):
                        self.assertIsNone(error, "client %d: %s" % (i, error))
                        self.assertEqual(status, status_of(reply), reply[:300])
        self.assertEqual(200, request("GET", "/api/v1/status").status)
        self.assertIsNone(self.engine.proc.poll(), self.engine.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
