"""Request bodies from a hostile or unlucky LAN, through the real binary: a body without framing
is empty whatever follows it, slow bodies give up their places to other phones and are cut,
a take upload below the minimum rate leaves nothing behind, and a compressed body is refused
unread."""

import qvsandbox

qvsandbox.enter()

import glob
import os
import socket
import threading
import time
import unittest
import zlib

import brotli

import takefixtures as tf
from qvhostile import (HEARTBEAT, IDLE_LINE, PHONE_ADDR, REGISTER, SECRET, Heartbeats, Phone, TrickledBodies,
                       lan_socket, rss_kib, sources)
from qvsandbox import Engine, LeasedEngine, Peer, engine_identity, request, wait_until

# Every POST route, the alternatives of the remote route each on its own.
POST_ROUTES = [
    "/api/v1/remote/create", "/api/v1/remote/decision", "/api/v1/remote/end",
    REGISTER, HEARTBEAT, "/api/v1/engine-clients/unregister",
    "/api/v2/pairing/requests", "/api/v2/pairing/requests/status", "/api/v2/pairing/requests/decision",
    "/api/v1/session/validate", "/api/v1/live/ping", "/api/v1/live/heartbeat", "/api/v1/live/start-session",
    "/api/v1/live/stop-session", "/api/v1/pair/confirm", "/api/v1/takes", "/api/v1/daw/insert",
]
TAKES = "/api/v1/takes"
ATTACK_ADDRS = ["192.168.77.%d" % (10 + i) for i in range(32)]
# The engine's time for a control body, from its first byte.
BODY_DEADLINE = 10.0


def head_for(path, identity, framing):
    lines = ["POST %s HTTP/1.1" % path, "Host: " + Peer.LAN_HOST]
    if path == TAKES:
        lines.append("Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY)
    else:
        lines.append("Content-Type: application/json")
    lines += ["X-Quorvin-Desktop-Id: " + identity["desktopId"], "X-Quorvin-Pairing-Token: " + identity["pairingToken"]]
    lines += framing
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def replies_in(data):
    return [int(chunk[:3]) for chunk in data.split(b"HTTP/1.1 ")[1:] if chunk[:3].isdigit()]


class Reader(threading.Thread):
    """Reads everything the engine sends on a socket until it closes the connection."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.data = b""
        self.closed = False
        self.start()

    def run(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.data += chunk
            self.closed = True
        except ConnectionResetError:
            self.closed = True
        except OSError:
            pass


class UnframedBodies(LeasedEngine, unittest.TestCase):
    """POSTs with neither Content-Length nor Transfer-Encoding, followed by up to 1 GB."""

    def exchange(self, path, framing, size):
        """(replies' statuses, closed by the engine, bytes sent) for a head and `size` filler bytes."""
        sock = lan_socket(self.peer, Peer.PEER_ADDR, timeout=30)
        reader = Reader(sock)
        block = b"x" * 65536  # streamed: the 1 GB case is never held in memory
        sent = 0
        try:
            sock.sendall(head_for(path, self.identity, framing))
            while sent < size:
                sock.sendall(block[:min(len(block), size - sent)])
                sent += min(len(block), size - sent)
        except OSError:
            pass
        reader.join(30)
        sock.close()
        return replies_in(reader.data), reader.closed, sent

    def test_unframed_body_is_empty_on_every_route(self):
        baseline = rss_kib(self.engine.proc.pid)
        peak = [baseline]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.02):
                peak[0] = max(peak[0], rss_kib(self.engine.proc.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            for path in POST_ROUTES:
                for size in (1 << 20, 64 << 20, 1 << 30):
                    with self.subTest(path=path, size=size):
                        request("POST", REGISTER, {"clientId": "daw"})  # the lease the upload needs
                        if path == TAKES:
                            expected = 411  # an upload needs a body
                        else:
                            [expected], _, _ = self.exchange(path, ["Content-Length: 0", "Connection: close"], 0)
                        statuses, closed, sent = self.exchange(path, [], size)
                        self.assertTrue(statuses, "no reply after %d bytes" % sent)
                        self.assertEqual(expected, statuses[0], statuses)
                        self.assertTrue(closed, "connection left open")
                        if size == 1 << 30:
                            self.assertLess(sent, size, "the engine read the whole gigabyte")
        finally:
            sampling.set()
            sampler.join()
        self.assertLess(peak[0] - baseline, 48 * 1024, "engine grew from %d to %d KiB" % (baseline, peak[0]))
        self.assertIsNone(self.engine.proc.poll(), self.engine.output())


class SlowBodies(unittest.TestCase):
    """32 LAN addresses hold every network connection with trickled control bodies, to an engine
    whose control-body deadline is an hour: only a body behind the minimum rate can make room."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        for address in [PHONE_ADDR] + ATTACK_ADDRS:
            cls.peer.exec(["ip", "addr", "add", address + "/24", "dev", cls.peer.peer_if])
        cls.engine = Engine(env={"QUORVIN_TEST_TIMINGS": "bodyTimeout=3600000"})
        assert request("POST", REGISTER, {"clientId": "daw"}).status == 200
        cls.heartbeats = Heartbeats()
        cls.phone = Phone(cls.peer, engine_identity())
        status, _ = cls.phone.post_json("/api/v2/pairing/requests", {
            "requestId": "req-phone", "requestSecret": SECRET, "androidDeviceId": "android-phone"})
        assert status == 202, status

    @classmethod
    def tearDownClass(cls):
        cls.heartbeats.close()
        cls.engine.stop()
        cls.peer.close()

    def test_other_phones_get_in_while_bodies_trickle(self):
        # While every trickled body is within its first second's credit, the phone is refused
        # (503, the connection closed) and tries again; once one is behind the minimum rate, it
        # gives up its place to the phone. No body reaches its deadline within the test, so the
        # phone gets in only where the engine ended a trickled body to make room.
        def admitted(label, attempt):
            def once():
                try:
                    result = attempt()
                except (BrokenPipeError, ConnectionResetError):
                    return None  # refused while it was still sending
                return None if result[0] == 503 else result
            return wait_until(once, 60, "the phone's %s to get in" % label, 0.05)

        def status_request():
            with self.phone.connect() as sock:
                sock.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: 192.168.77.1:8080\r\n\r\n")
                return tf.read_reply(sock, timeout=10)

        attackers = [TrickledBodies(self.peer, [address], 8) for address in ATTACK_ADDRS]
        try:
            wait_until(lambda: sum(a.connected for a in attackers) >= 256, 30, "the trickling connections")
            for label in ("first", "second"):
                status, reply = admitted(label + " upload", lambda: self.phone.upload("trickle " + label))
                self.assertEqual((200, "received"), (status, (reply or {}).get("message")), label)
                if label == "first":
                    # The place the phone took was a trickled body's, ended by the engine.
                    wait_until(lambda: sum(a.cut for a in attackers) > 0, 10, "a trickled body to be ended")
                status, reply = admitted(label + " status poll", lambda: self.phone.post_json(
                    "/api/v2/pairing/requests/status", {"requestId": "req-phone", "requestSecret": SECRET}))
                self.assertEqual((202, "pending"), (status, (reply or {}).get("state")), label)
                status, _, _ = admitted(label + " status request", status_request)
                self.assertEqual(200, status, label)
        finally:
            for attacker in attackers:
                attacker.stop()
        self.assertIsNone(self.engine.proc.poll(), self.engine.output())
        self.assertNotIn(IDLE_LINE, self.engine.output())
        self.assertEqual([], self.heartbeats.misses)


class ControlBodyDeadline(unittest.TestCase):
    """A control body trickled from the LAN to an engine with its built-in deadline."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine()

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def test_control_body_is_cut_at_its_deadline(self):
        # The built-in 10 s from the first body byte, far short of the 500 s the body would
        # take at its pace, and not before.
        with lan_socket(self.peer, Peer.PEER_ADDR, timeout=1) as sock:
            sock.sendall(b"POST /api/v1/live/ping HTTP/1.1\r\nHost: 192.168.77.1:8080\r\nContent-Length: 1000\r\n\r\n")
            started = time.monotonic()
            ended = None
            while time.monotonic() - started < 60:
                try:
                    sock.send(b" ")
                    data = sock.recv(4096)
                    if data == b"" or b"HTTP/1.1 " in data:
                        ended = time.monotonic() - started
                        break
                except socket.timeout:
                    continue
                except OSError:
                    ended = time.monotonic() - started
                    break
            self.assertIsNotNone(ended, "a body trickled for 60 s was still being read")
            self.assertGreaterEqual(ended, BODY_DEADLINE)


class SlowUploads(unittest.TestCase):
    """Take uploads against a minimum rate of 16 KiB/s whose window the test shortens to 3 s."""

    RATE_WINDOW_MS = 3000

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli", env={"QUORVIN_TEST_TIMINGS": "uploadRateWindow=%d" % cls.RATE_WINDOW_MS})
        cls.identity = engine_identity()
        cls.folder = os.path.join(os.environ["HOME"], "Music", "Quorvin", "Recordings")
        cls.heartbeats = Heartbeats()
        assert request("POST", REGISTER, {"clientId": "daw"}).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.heartbeats.close()
        cls.engine.stop()
        cls.peer.close()

    def temporaries(self):
        return glob.glob(os.path.join(self.folder, "*.tmp"))

    def paced_upload(self, title, bytes_per_second, frames):
        """Sends a take at a steady rate; (status or 0, bytes of the body sent, a temporary was seen)."""
        audio = tf.simple_wav(frames=frames)
        body = tf.take_body(tf.metadata_for(audio, title=title), audio)
        sock = lan_socket(self.peer, Peer.PEER_ADDR, timeout=30)
        reader = Reader(sock)
        seen_temporary = False
        sent = 0
        try:
            sock.sendall(tf.upload_head(self.identity, len(body), host=Peer.LAN_HOST))
            started = time.monotonic()
            while sent < len(body) and not reader.closed:
                # On a schedule, so that a late wake-up catches up rather than slowing the pace.
                due = started + sent / bytes_per_second
                time.sleep(max(0.0, due - time.monotonic()))
                sock.sendall(body[sent:sent + 512])
                sent = min(len(body), sent + 512)
                seen_temporary = seen_temporary or bool(self.temporaries())
        except OSError:
            pass
        reader.join(30)
        sock.close()
        statuses = replies_in(reader.data)
        return (statuses[0] if statuses else 0), sent, len(body), seen_temporary

    def test_upload_below_the_rate_is_cut_and_leaves_nothing(self):
        status, sent, total, seen = self.paced_upload("too slow", 4 * 1024, frames=40000)  # 80 KB: 20 s
        self.assertTrue(seen, "no temporary while the upload was received")
        self.assertLess(sent, total, "a body at a quarter of the minimum rate was read to its end")
        self.assertNotEqual(200, status)
        wait_until(lambda: not self.temporaries(), 10, "the cut upload's temporary to be removed")

    def test_upload_above_the_rate_completes(self):
        status, sent, total, _ = self.paced_upload("steady", 24 * 1024, frames=48000)  # 96 KB: 4 s
        self.assertEqual(total, sent)
        self.assertEqual(200, status)
        self.assertEqual([], self.temporaries())


def zeros_compressed(compressor, size):
    """`size` zero bytes through a compressor object (process/compress, then finish/flush)."""
    block = bytes(1 << 20)
    feed = getattr(compressor, "process", None) or compressor.compress
    end = getattr(compressor, "finish", None) or compressor.flush
    return b"".join(feed(block) for _ in range(size >> 20)) + end()


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class CompressedBodies(unittest.TestCase):
    """Bodies that inflate a thousandfold and more (brotli to 256 MiB in a few hundred bytes,
    gzip and deflate to 60 MiB within the 64 KiB control limit), and codings the library does not
    know, from a LAN address that is not paired and from loopback."""

    ROUTES = ("/api/v1/live/ping", TAKES)

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli")
        cls.identity = engine_identity()
        assert request("POST", REGISTER, {"clientId": "daw"}).status == 200
        cls.bombs = {
            "br": zeros_compressed(brotli.Compressor(quality=5), 256 << 20),
            "gzip": zeros_compressed(zlib.compressobj(9, zlib.DEFLATED, 31), 60 << 20),
            "deflate": zeros_compressed(zlib.compressobj(9, zlib.DEFLATED, 15), 60 << 20),
        }
        for body in cls.bombs.values():
            assert len(body) < 65536, len(body)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def exchange(self, source, path, coding, body, expect_continue=False):
        """(status, headers, body, closed by the engine, an interim 100 was sent)."""
        lines = ["POST %s HTTP/1.1" % path, "Host: " + source.host, "Content-Encoding: " + coding,
                 "Content-Length: %d" % len(body)]
        if path == TAKES:
            lines.append("Content-Type: multipart/form-data; boundary=" + tf.BOUNDARY)
            lines += ["%s: %s" % item for item in qvsandbox.identity_headers(self.identity).items()]
        else:
            lines.append("Content-Type: application/json")
        if expect_continue:
            lines.append("Expect: 100-continue")
        sock = source.connect()
        try:
            sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            if not expect_continue:
                sock.sendall(body)
            reader = Reader(sock)
            reader.join(15)
            data = reader.data
        finally:
            sock.close()
        interim = data.startswith(b"HTTP/1.1 100")
        head, _, text = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in header_lines)}
        status = int(status_line.split()[1]) if status_line.startswith("HTTP/1.1 ") else 0
        return status, headers, text, reader.closed, interim

    def test_compressed_bodies_are_refused_unread(self):
        before = vm_hwm_kib(self.engine.proc.pid)
        cases = [(coding, body) for coding, body in self.bombs.items()]
        cases += [("zstd", b"\x28\xb5\x2f\xfd" + bytes(60)), ("identity, gzip", self.bombs["gzip"]),
                  ("x-unknown", b"{}")]
        for source in sources(self.peer):
            for path in self.ROUTES:
                for coding, body in cases:
                    for expect_continue in (False, True):
                        label = "%s %s %r%s" % (source.name, path, coding, " awaiting 100" if expect_continue else "")
                        with self.subTest(label):
                            status, headers, text, closed, interim = self.exchange(source, path, coding, body,
                                                                                  expect_continue)
                            self.assertEqual(415, status, label)
                            self.assertEqual(b"Compressed request bodies are not accepted", text, label)
                            self.assertEqual("close", headers.get("connection"), label)
                            self.assertTrue(closed, label + ": the connection stayed open")
                            self.assertFalse(interim, label + ": the body was asked for")
        grown = vm_hwm_kib(self.engine.proc.pid) - before
        print("VmHWM grew by %d KiB over the compressed bodies" % grown, flush=True)
        self.assertLess(grown, 10 * 1024)
        self.assertIsNone(self.engine.proc.poll(), self.engine.output())

    def test_identity_is_the_body_as_sent(self):
        for source in sources(self.peer):
            for coding in ("identity", "Identity"):
                status, _, _, _, _ = self.exchange(source, "/api/v1/live/ping", coding, b"{}")
                self.assertEqual(200, status, "%s %r" % (source.name, coding))


if __name__ == "__main__":
    unittest.main(verbosity=2)
