"""A Remote Session singer for black-box tests: a STUN binding responder for the engine's ICE
gathering and the aiortc peer (tests/support/webrtc/aiortc_peer.py) running in a Peer's namespace,
driven by JSON lines and speaking the control protocol on the pre-negotiated channels."""

import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

from qvsandbox import REPO

AIORTC_PEER = os.path.join(REPO, "tests", "support", "webrtc", "aiortc_peer.py")
CONTROL = "quorvin-control"
AUDIO = "quorvin-audio"
CHANNELS = [
    {"label": CONTROL, "id": 0, "ordered": True, "maxRetransmits": None, "protocol": "quorvin.remote.v1.control"},
    {"label": AUDIO, "id": 2, "ordered": False, "maxRetransmits": 0, "protocol": "quorvin.remote.v1.audio"},
]

_MAGIC_COOKIE = 0x2112A442
_BINDING_REQUEST = 0x0001
_BINDING_SUCCESS = 0x0101
_MAPPED_ADDRESS = 0x0001
_XOR_MAPPED_ADDRESS = 0x0020


def stun_binding_reply(request, source):
    """The Binding success response to one datagram (RFC 5389, and the RFC 3489 form without the
    magic cookie), reporting the sender's own address; None for anything that is not a Binding
    request."""
    if len(request) < 20:
        return None
    kind, length, cookie = struct.unpack_from("!HHI", request)
    if kind != _BINDING_REQUEST or length + 20 > len(request) or length % 4:
        return None
    address, port = source
    packed = struct.unpack("!I", socket.inet_aton(address))[0]
    attributes = struct.pack("!HHBBHI", _MAPPED_ADDRESS, 8, 0, 1, port, packed)
    if cookie == _MAGIC_COOKIE:
        attributes += struct.pack("!HHBBHI", _XOR_MAPPED_ADDRESS, 8, 0, 1, port ^ (_MAGIC_COOKIE >> 16),
                                  packed ^ _MAGIC_COOKIE)
    return struct.pack("!HH", _BINDING_SUCCESS, len(attributes)) + request[4:20] + attributes


class StunResponder:
    """Answers STUN Binding requests on one UDP address of the sandbox."""

    def __init__(self, address, port=3478):
        self.address = (address, port)
        self.url = "stun:%s:%d" % self.address
        self.requests = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(self.address)
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, source = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = stun_binding_reply(data, source)
            if reply is not None:
                self.requests += 1
                self._sock.sendto(reply, source)

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


class Singer:
    """The aiortc peer in a Peer's network namespace. Its events are read on a thread of their
    own; take() waits for the next one that matches, passing over the ones before it."""

    def __init__(self, peer, timeout=60):
        self.proc = subprocess.Popen(peer.command(["/usr/bin/python3", AIORTC_PEER]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._events = queue.Queue()
        self._send_lock = threading.Lock()
        self._heartbeat_stop = threading.Event()
        self._heartbeat = None
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.take(lambda e: e["event"] == "ready", timeout)
        except BaseException:
            self.close()
            raise

    def _read(self):
        while True:
            try:
                line = self.proc.stdout.readline()
            except (OSError, ValueError):  # closed by close()
                break
            if not line:
                break
            try:
                self._events.put(json.loads(line))
            except ValueError:
                continue
        self._events.put({"event": "exited"})

    def command(self, cmd):
        with self._send_lock:
            self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
            self.proc.stdin.flush()

    def take(self, match, timeout, what="event"):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("the singer saw no %s within %.0fs; last events: %s"
                                     % (what, timeout, [e for e in self.seen[-8:]]))
            try:
                event = self._events.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            self.seen.append(event)
            if event["event"] == "error":
                raise AssertionError("the singer failed: %s" % event["error"])
            if event["event"] == "exited":
                raise AssertionError("the singer's process ended")
            if match(event):
                return event

    # ---- WebRTC ----------------------------------------------------------------------------
    def answer(self, offer_sdp, timeout=60):
        """Answers the desktop's offer with the two channels; returns the answer SDP."""
        self.command({"cmd": "offer", "sdp": offer_sdp, "channels": CHANNELS})
        return self.take(lambda e: e["event"] == "answer", timeout, "answer")["sdp"]

    def wait_open(self, timeout=60):
        opened = set()
        while opened != {CONTROL, AUDIO}:
            opened.add(self.take(lambda e: e["event"] == "open", timeout, "open channel")["label"])

    # ---- control protocol --------------------------------------------------------------------
    def say(self, message):
        self.command({"cmd": "text", "label": CONTROL, "text": json.dumps(message)})

    def expect(self, kind, timeout=60, also=None):
        """The next control message of this type from the engine (earlier ones passed over)."""
        def match(event):
            if event["event"] != "message" or event.get("label") != CONTROL or "text" not in event:
                return False
            try:
                message = json.loads(event["text"])
            except ValueError:
                return False
            return isinstance(message, dict) and message.get("type") == kind and (also is None or also(message))
        return json.loads(self.take(match, timeout, "control message %r" % kind)["text"])

    def expect_ended(self, timeout=60):
        """The engine's "ended", or the channel's close when the connection went down before that
        message got out (a closing session does not wait for its delivery)."""
        def match(event):
            if event["event"] == "channel_closed":
                return True
            if event["event"] == "state":
                return event.get("state") in ("closed", "failed")
            return event["event"] == "message" and '"ended"' in event.get("text", "")
        return self.take(match, timeout, "end of the session")

    def send_file(self, path, offset, length, chunk=16384):
        self.command({"cmd": "file", "label": CONTROL, "path": path, "offset": offset, "length": length,
                      "chunk": chunk})

    def start_heartbeat(self, every=2.0):
        """Sends "heartbeat" every few seconds, so an approved session never looks abandoned."""
        def beat():
            while not self._heartbeat_stop.wait(every):
                try:
                    self.say({"type": "heartbeat"})
                except OSError:
                    return
        self._heartbeat = threading.Thread(target=beat, daemon=True)
        self._heartbeat.start()

    def close(self):
        self._heartbeat_stop.set()
        if self._heartbeat is not None:
            self._heartbeat.join()
        if self.proc.poll() is None:
            try:
                self.command({"cmd": "quit"})
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
