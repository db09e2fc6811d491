"""Hostile connections for black-box tests and benchmarks: many TCP connections from one of a
Peer's addresses to the engine, each trickling a request head, idle after a request (kept
alive), or open without a byte; and connections that trickle request bodies."""

import json
import socket
import threading
import time

import takefixtures as tf
from qvsandbox import LOOPBACK_HOST, Peer, in_netns

PHONE_ADDR = "192.168.77.3"  # a second phone on the LAN, beside the misbehaving PEER_ADDR
REGISTER = "/api/v1/engine-clients/register"
HEARTBEAT = "/api/v1/engine-clients/heartbeat"
IDLE_LINE = "No active Quorvin plugin clients; requesting helper shutdown."
SECRET = "0123456789abcdef" * 4

KINDS = ("trickle", "keepalive", "open")


def peer_sockets(peer, count):
    """TCP sockets that live in the peer's network namespace."""
    return in_netns(peer.pid, lambda: [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(count)])


def lan_socket(peer, source, timeout=10, target=Peer.LAN_ADDR, port=8080):
    """A connection from `source`, an address of the peer, to the engine's LAN address."""
    [sock] = peer_sockets(peer, 1)
    try:
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect((target, port))
    except OSError:
        sock.close()
        raise
    return sock


class Source:
    """Where a client connects from: loopback, or the peer's private address to the LAN address."""

    def __init__(self, name, host, connect):
        self.name = name
        self.host = host  # the Host the engine's own clients send from here
        self.connect = connect


def sources(peer, timeout=5):
    """Loopback and the LAN, as the engine's own clients reach it from each."""
    return [Source("loopback", LOOPBACK_HOST, lambda: socket.create_connection(("127.0.0.1", 8080), timeout=timeout)),
            Source("LAN", Peer.LAN_HOST, lambda: lan_socket(peer, Peer.PEER_ADDR, timeout=timeout))]


class TrickledBodies(threading.Thread):
    """`count` connections spread over `sources` (addresses of the peer), each sending the head
    of a control request with a 1000-byte body and then one byte of it a second; a connection
    the engine ends is opened again at once, until stop(). first_body_byte is when the first
    byte of any body went out (time.monotonic()), None before."""

    def __init__(self, peer, sources, count, path="/api/v1/live/ping"):
        super().__init__(daemon=True)
        self.peer = peer
        self.sources = sources
        self.count = count
        self.head = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                     "Content-Length: 1000\r\n\r\n" % (path, Peer.LAN_HOST)).encode()
        self.connected = 0
        self.cut = 0
        self.first_body_byte = None
        self._halt = threading.Event()
        self.start()

    def open(self, i):
        try:
            sock = lan_socket(self.peer, self.sources[i % len(self.sources)], timeout=5)
            sock.sendall(self.head)
            sock.setblocking(False)
            self.connected += 1
            return sock
        except OSError:
            return None

    def run(self):
        socks = [self.open(i) for i in range(self.count)]
        while not self._halt.wait(1.0):
            for i, sock in enumerate(socks):
                try:
                    if sock is None:
                        raise OSError
                    try:
                        if sock.recv(4096, socket.MSG_PEEK) == b"":
                            raise OSError  # ended by the engine
                    except BlockingIOError:
                        pass
                    if self.first_body_byte is None:
                        self.first_body_byte = time.monotonic()
                    sock.send(b" ")
                except OSError:
                    if sock is not None:
                        sock.close()
                        self.cut += 1
                    socks[i] = self.open(i)
        for sock in socks:
            if sock is not None:
                sock.close()

    def stop(self):
        self._halt.set()
        self.join()


class Attack:
    """`count` connections of one kind from `source` (an address of the peer) to the engine's LAN
    address, held until close()."""

    def __init__(self, peer, source, count, kind, target=Peer.LAN_ADDR, port=8080):
        assert kind in KINDS
        self.kind = kind
        self.socks = []
        self.refused = 0
        self._stop = threading.Event()
        for sock in peer_sockets(peer, count):
            sock.settimeout(5)
            sock.bind((source, 0))
            try:
                sock.connect((target, port))
            except OSError:
                sock.close()
                self.refused += 1
                continue
            self.socks.append(sock)
        for sock in self.socks:
            try:
                if kind == "trickle":
                    sock.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: 192.168")
                elif kind == "keepalive":
                    sock.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target.encode(), port))
            except OSError:
                pass
        if kind == "keepalive":
            for sock in self.socks:
                try:
                    sock.recv(65536)  # the reply; the connection then stays open, idle
                except OSError:
                    pass
        self._thread = None
        if kind == "trickle":
            self._thread = threading.Thread(target=self._trickle, daemon=True)
            self._thread.start()

    def _trickle(self):
        while not self._stop.wait(0.2):
            for sock in self.socks:
                try:
                    sock.send(b"i")
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for sock in self.socks:
            sock.close()
        self.socks = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# A loopback request that waited for a hostile connection to give up its place would wait at
# least the 5 s for which an idle connection keeps it; a loaded machine answers far sooner.
LOOPBACK_WAIT = 4.0


def timed_request(method, path, body=None, timeout=LOOPBACK_WAIT):
    """(status, seconds) of one loopback request; status 0 when it was not answered in time."""
    from qvsandbox import request
    started = time.monotonic()
    try:
        status = request(method, path, body, timeout=timeout).status
    except OSError:
        status = 0
    return status, time.monotonic() - started


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Phone:
    """The well-behaved phone: requests from its own LAN address in the peer's namespace."""

    def __init__(self, peer, identity):
        self.peer = peer
        self.identity = identity

    def connect(self):
        [sock] = peer_sockets(self.peer, 1)
        sock.settimeout(10)
        sock.bind((PHONE_ADDR, 0))
        sock.connect((Peer.LAN_ADDR, 8080))
        return sock

    def post_json(self, path, body):
        data = json.dumps(body).encode()
        head = ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (path, Peer.LAN_HOST, len(data))).encode()
        with self.connect() as sock:
            sock.sendall(head + data)
            status, _, reply = tf.read_reply(sock, timeout=10)
        return status, json.loads(reply or b"null")

    def upload(self, title):
        audio = tf.simple_wav(frames=2000)
        meta = tf.metadata_for(audio, title=title)
        body = tf.take_body(meta, audio)
        with self.connect() as sock:
            sock.sendall(tf.upload_head(self.identity, len(body), host=Peer.LAN_HOST) + body)
            status, _, reply = tf.read_reply(sock, timeout=10)
        return status, json.loads(reply or b"null")


class Heartbeats:
    """The plug-in's lease renewals every 0.5 s over loopback, each given the loopback wait to be answered."""

    def __init__(self, client_id="daw"):
        self.client_id = client_id
        self.misses = []
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.5):
            status, seconds = timed_request("POST", HEARTBEAT, {"clientId": self.client_id})
            self.count += 1
            if status != 200:
                self.misses.append((status, round(seconds, 3)))

    def close(self):
        self._stop.set()
        self._thread.join()


def kept_alive_times(connections):
    """Seconds per loopback request: (each connection's first, the ones kept alive after it)."""
    body = b'{"clientId":"latency"}'
    req = (b"POST " + HEARTBEAT.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    first, later = [], []
    for _ in range(connections):
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as sock:
            for i in range(4):  # the library's keep-alive allows five requests per connection
                started = time.monotonic()
                sock.sendall(req)
                status, _, _ = tf.read_reply(sock)
                (later if i else first).append(time.monotonic() - started)
                assert status == 200, status
    return first, later


class LoopbackSegments:
    """The TCP segments that go out on this namespace's loopback while it is open (a packet
    socket: root), in the order they are sent, as (source port, destination port, payload
    bytes, flags). Every segment a peer has received was sent before it, so once a client
    has read a reply, close() returns every segment of that reply."""

    ETH_P_ALL = 0x0003

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.05)
        self.segments = []
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                frame, address = self.sock.recvfrom(65536)
            except socket.timeout:
                if self._halt.is_set():
                    return  # nothing left that was sent before close()
                continue
            # Loopback shows each packet going out and coming in: the outgoing copy counts.
            if address[2] != socket.PACKET_OUTGOING or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            if ip[9] != socket.IPPROTO_TCP:
                continue
            head = (ip[0] & 0x0F) * 4
            tcp = ip[head:]
            payload = int.from_bytes(ip[2:4], "big") - head - (tcp[12] >> 4) * 4
            self.segments.append((int.from_bytes(tcp[0:2], "big"), int.from_bytes(tcp[2:4], "big"), payload, tcp[13]))

    def close(self):
        self._halt.set()
        self._thread.join()
        self.sock.close()
        return self.segments


def replies_held_for_ack(segments, client_port, server_port=8080):
    """For each request a client sent on one connection, whether the server sent part of its
    reply only after the client had acknowledged an earlier part (a client segment without
    data between two data segments of the reply): what the server's Nagle algorithm does
    to a reply written in pieces, waiting for the client's delayed ACK."""
    held = []
    acked = served = False
    for source, dest, payload, flags in segments:
        if source == client_port and dest == server_port and payload > 0:
            held.append(False)  # the next request: its reply starts now
            acked = served = False
        elif source == client_port and dest == server_port and held:
            acked = acked or served  # an acknowledgement once part of the reply is out
        elif source == server_port and dest == client_port and payload > 0 and held:
            if acked:
                held[-1] = True
            served = True
    return held


def kept_alive_requests(connections, requests=4):
    """Sends `requests` heartbeats one after another on each of `connections` loopback
    connections, each after the reply to the one before; returns the connections' local ports."""
    body = b'{"clientId":"latency"}'
    req = (b"POST " + HEARTBEAT.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
    ports = []
    for _ in range(connections):
        with socket.create_connection(("127.0.0.1", 8080), timeout=5) as sock:
            ports.append(sock.getsockname()[1])
            for _ in range(requests):
                sock.sendall(req)
                status, _, _ = tf.read_reply(sock)
                assert status == 200, status
    return ports


