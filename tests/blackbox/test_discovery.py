"""Nearby discovery: the DNS-SD registration seen by a real Avahi daemon and browser in a
second namespace, and the UDP responder on port 8081."""

import qvsandbox

qvsandbox.enter()

import json
import socket
import struct
import subprocess
import unittest

from qvsandbox import Avahi, Bus, Engine, Peer, request, wait_until

SERVICE_TYPE = "_quorvin._tcp"
ADVERTISING = "[Discovery] Advertising _quorvin._tcp and listening for hotspot discovery on UDP 8081."
UDP_BUSY = "[Discovery] UDP port 8081 is unavailable; Bonjour remains active."
NO_DAEMON = "[Discovery] Bonjour registration failed with code -26."  # Avahi: daemon not running
DISCOVER = {"app": "Quorvin", "type": "discover", "protocolVersion": 2}

PEER = None


def setUpModule():
    # One peer namespace for the whole module: a veth pair of a namespace that just ended
    # may linger for a moment, and its name would clash with a new one.
    global PEER
    PEER = Peer()


def tearDownModule():
    PEER.close()


def identity():
    return qvsandbox.engine_identity()


def expected_txt(ident):
    return ["pv=2", "id=" + ident["desktopId"], "name=" + ident["desktopName"], "port=8080", "approval=1"]


def expected_reply(ident, request_id):
    fields = [json.dumps(v, ensure_ascii=False) for v in (ident["desktopId"], ident["desktopName"], request_id)]
    return ('{"app":"Quorvin","approvalRequired":true,"desktopId":%s,"desktopName":%s,"port":8080,'
            '"protocolVersion":2,"requestId":%s,"type":"discovery_response"}' % tuple(fields)).encode()


def http_serves():
    r = request("POST", "/api/v1/engine-clients/register", {"clientId": "discovery-test"})
    return r.status == 200 and r.json()["ok"] is True


def dns_name(labels):
    out = b""
    for label in labels:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def skip_name(packet, pos):
    while True:
        length = packet[pos]
        if length & 0xC0 == 0xC0:
            return pos + 2
        if length == 0:
            return pos + 1
        pos += 1 + length


def query_txt(peer, service_name):
    """The TXT record's bytes as the engine's daemon sends them, asked for with a one-shot
    (legacy unicast) mDNS query from the peer's namespace."""
    query = struct.pack(">HHHHHH", 0x5156, 0, 1, 0, 0, 0) + dns_name([service_name, "_quorvin", "_tcp", "local"]) \
        + struct.pack(">HH", 16, 1)
    with peer.socket() as s:
        s.bind((Peer.PEER_ADDR, 0))
        s.settimeout(1.0)

        def ask():
            s.sendto(query, (Peer.LAN_ADDR, 5353))
            try:
                return s.recv(9000)
            except socket.timeout:
                return None

        packet = wait_until(ask, 10, "an answer to the TXT query", interval=0)
    ident, flags, questions, answers = struct.unpack(">HHHH", packet[:8])
    assert ident == 0x5156 and answers >= 1, packet
    pos = 12
    for _ in range(questions):
        pos = skip_name(packet, pos) + 4
    pos = skip_name(packet, pos)
    rtype, _, _, length = struct.unpack(">HHIH", packet[pos:pos + 10])
    assert rtype == 16, packet
    return packet[pos + 10:pos + 10 + length]


class Bonjour(unittest.TestCase):
    """The engine's registration as a browser on the other end of the link sees it."""

    @classmethod
    def setUpClass(cls):
        cls.engine_side = Avahi(PEER.engine_if, "qv-engine")
        cls.peer_side = Avahi(PEER.peer_if, "qv-peer", peer=PEER)

    @classmethod
    def tearDownClass(cls):
        cls.peer_side.close()
        cls.engine_side.close()

    def browse(self, name):
        return [s for s in self.peer_side.browse(SERVICE_TYPE) if s["name"] == name]

    def wait_listed(self, name):
        return wait_until(lambda: self.browse(name), 20, "%r in avahi-browse" % name)[0]

    def wait_gone(self, name):
        wait_until(lambda: not self.browse(name), 20, "%r to leave avahi-browse" % name)

    def start_engine(self):
        engine = Engine("--cli", env=self.engine_side.env())
        self.addCleanup(engine.stop)
        return engine

    def test_service_and_txt_record_until_the_engine_stops(self):
        engine = self.start_engine()
        ident = identity()
        name = "Quorvin - " + ident["desktopName"]
        out = engine.output()
        self.assertIn(ADVERTISING, out)
        self.assertNotIn("[Discovery] Bonjour registration failed", out)
        self.assertNotIn(UDP_BUSY, out)

        service = self.wait_listed(name)
        self.assertEqual((SERVICE_TYPE, "local", "qv-engine.local", Peer.LAN_ADDR, 8080),
                         (service["type"], service["domain"], service["host"], service["address"], service["port"]))
        # avahi-browse prints the TXT entries last one first.
        self.assertEqual(expected_txt(ident), list(reversed(service["txt"])))
        self.assertNotIn(ident["pairingToken"], json.dumps(service))

        # On the wire: one length byte per entry, in order, 72 bytes plus the name.
        record = b"".join(bytes([len(e)]) + e.encode() for e in expected_txt(ident))
        self.assertEqual(72 + len(ident["desktopName"].encode()), len(record))
        self.assertEqual(record, query_txt(PEER, name))

        engine.stop()
        self.assertIn("Quorvin Server Stopped.", engine.output())
        self.wait_gone(name)

    def test_a_name_taken_on_the_network_gets_the_next_one(self):
        host = socket.gethostname()
        taken = "Quorvin - " + host
        other = self.peer_side.popen(["avahi-publish-service", taken, SERVICE_TYPE, "9999", "other=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertIn(b"Established under name", other.stdout.readline())
            engine = self.start_engine()
            renamed = self.wait_listed(taken + " #2")
            self.assertEqual(("qv-engine.local", 8080), (renamed["host"], renamed["port"]))
            self.assertEqual(expected_txt(identity()), list(reversed(renamed["txt"])))
            theirs = self.browse(taken)
            self.assertEqual([("qv-peer.local", 9999)], [(s["host"], s["port"]) for s in theirs])
            engine.stop()
            self.wait_gone(taken + " #2")
        finally:
            other.terminate()
            other.wait()
            other.stdout.close()
        self.wait_gone(taken)

    def test_busy_udp_port_leaves_bonjour_active(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", 8081))
        try:
            engine = self.start_engine()
            out = engine.output()
            self.assertIn(UDP_BUSY + "\n", out)
            self.assertIn(ADVERTISING, out)
            self.assertLess(out.index(UDP_BUSY), out.index("Quorvin Server Started."))
            name = "Quorvin - " + identity()["desktopName"]
            self.wait_listed(name)
            self.assertTrue(http_serves())
            engine.stop()
            self.wait_gone(name)
        finally:
            blocker.close()


class UdpResponder(unittest.TestCase):
    """Datagrams to port 8081. Each case is followed by a valid request from another socket
    (the barrier): the engine answers datagrams in arrival order, so once the barrier's reply
    is in, any reply to the case has arrived too."""

    @classmethod
    def setUpClass(cls):
        cls.engine = Engine("--cli")
        cls.ident = identity()
        cls.barrier = PEER.socket()
        cls.barrier.bind((Peer.PEER_ADDR, 0))
        cls.barrier.settimeout(5)
        cls.rounds = 0

    @classmethod
    def tearDownClass(cls):
        cls.barrier.close()
        cls.engine.stop()

    def exchange(self, datagram, sender, barrier=None):
        """Sends datagram from sender, then the barrier; returns what sender received."""
        barrier = barrier or self.barrier
        UdpResponder.rounds += 1
        request_id = "barrier-%d" % self.rounds
        sender.sendto(datagram, (Peer.LAN_ADDR, 8081))
        barrier.sendto(json.dumps(dict(DISCOVER, requestId=request_id)).encode(), (Peer.LAN_ADDR, 8081))
        self.assertEqual(expected_reply(self.ident, request_id), barrier.recv(4096))
        sender.setblocking(False)
        try:
            return sender.recv(4096)
        except BlockingIOError:
            return None

    def peer_socket(self, address=Peer.PEER_ADDR):
        s = PEER.socket()
        s.bind((address, 0))
        self.addCleanup(s.close)
        return s

    def test_only_the_discover_request_is_answered(self):
        def doc(**changes):
            body = dict(DISCOVER, **changes)
            return json.dumps({k: v for k, v in body.items() if v is not None}).encode()

        valid = json.dumps(DISCOVER).encode()
        # (case, datagram, requestId of the expected reply or None for silence)
        cases = [
            ("valid discover", doc(requestId="phone-7f3a"), "phone-7f3a"),
            ("valid without requestId", valid, ""),
            ("wrong app", doc(app="Quorvine"), None),
            ("app of another case", doc(app="quorvin"), None),
            ("wrong type", doc(type="Discover"), None),
            ("missing type", doc(type=None), None),
            ("protocolVersion 1", doc(protocolVersion=1), None),
            ("protocolVersion as text", doc(protocolVersion="2"), None),
            ("requestId not text", doc(requestId=17), None),
            ("not JSON", b"discover Quorvin", None),
            ("JSON array", json.dumps([DISCOVER]).encode(), None),
            ("empty datagram", b"", None),
            ("largest datagram read", valid + b" " * (2047 - len(valid)), ""),
            ("oversized", valid + b" " * (2048 - len(valid)), None),
            ("far oversized", doc(requestId="x" * 5000), None),
        ]
        for case, datagram, request_id in cases:
            with self.subTest(case=case):
                reply = self.exchange(datagram, self.peer_socket())
                if request_id is None:
                    self.assertIsNone(reply)
                else:
                    self.assertEqual(expected_reply(self.ident, request_id), reply)
                    self.assertNotIn(self.ident["pairingToken"].encode(), reply)
        self.assertIsNone(self.engine.proc.poll())

    def test_senders_outside_the_private_ranges_are_ignored(self):
        request_body = json.dumps(dict(DISCOVER, requestId="outside")).encode()
        self.assertIsNone(self.exchange(request_body, self.peer_socket(Peer.PUBLIC_ADDR)))

        # Loopback: the barrier must take the same path, so it leaves from the LAN address of
        # the engine's own namespace.
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        local.bind(("127.0.0.1", 0))
        barrier = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        barrier.bind((Peer.LAN_ADDR, 0))
        barrier.settimeout(5)
        try:
            self.assertIsNone(self.exchange(request_body, local, barrier))
        finally:
            local.close()
            barrier.close()


class WithoutAvahi(unittest.TestCase):
    """No daemon: the registration fails with a log line and everything else works."""

    def test_registration_failure_is_logged_and_http_served(self):
        bus = Bus()  # a system bus on which no avahi-daemon runs
        try:
            for case, address in (("no system bus", None), ("bus without avahi-daemon", bus.address)):
                with self.subTest(case=case):
                    env = {"DBUS_SYSTEM_BUS_ADDRESS": address} if address else None
                    with Engine("--cli", env=env) as engine:
                        out = engine.output()
                        self.assertEqual(1, out.count(NO_DAEMON + "\n"), out)
                        self.assertIn(ADVERTISING, out)
                        self.assertNotIn(UDP_BUSY, out)
                        self.assertTrue(http_serves())
                        with PEER.socket() as s:
                            s.bind((Peer.PEER_ADDR, 0))
                            s.settimeout(5)
                            s.sendto(json.dumps(dict(DISCOVER, requestId="udp")).encode(), (Peer.LAN_ADDR, 8081))
                            self.assertEqual(expected_reply(identity(), "udp"), s.recv(4096))
        finally:
            bus.close()

    def test_neither_service_available(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", 8081))
        try:
            with Engine("--cli") as engine:
                out = engine.output()
                self.assertIn(UDP_BUSY + "\n", out)
                self.assertIn(NO_DAEMON + "\n", out)
                self.assertNotIn(ADVERTISING, out)
                self.assertIn("Quorvin Server Started.", out)
                self.assertTrue(http_serves())
                engine.stop()
                self.assertIn("Quorvin Server Stopped.", engine.output())
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
