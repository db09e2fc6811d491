"""Hostile connections for black-box tests and benchmarks: many TCP connections from one of a
Peer's addresses to the engine, each trickling a request head, idle after a request (kept
alive), or open without a byte."""

import socket
import threading
import time

from qvsandbox import Peer, in_netns

KINDS = ("trickle", "keepalive", "open")


def peer_sockets(peer, count):
    """TCP sockets that live in the peer's network namespace."""
    return in_netns(peer.pid, lambda: [socket.socket(socket.AF_INET, socket.SOCK_STREAM) for _ in range(count)])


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
                    sock.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: eng")
                elif kind == "keepalive":
                    sock.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: engine\r\n\r\n")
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
