"""A Live Mic phone for black-box tests: QVLP datagrams, the session routes with the
identity headers, and the QVLM ring read back with mmap at its byte offsets."""

import json
import mmap
import os
import shutil
import stat
import struct
import subprocess

import qvsandbox
from qvsandbox import Engine, Peer, request

RING_SIZE = 192240
HEADER = 240
CAPACITY = 48000

# (name, offset, struct format) of every header field.
RING_FIELDS = [
    ("magic", 0, "4s"), ("version", 4, "<I"), ("generation", 8, "<Q"), ("sampleRate", 16, "<I"),
    ("channels", 20, "<I"), ("reserved", 24, "<I"), ("capacityFrames", 28, "<I"), ("activeFlag", 32, "<B"),
    ("writeIndex", 40, "<Q"), ("readIndex", 48, "<Q"), ("droppedFrames", 56, "<Q"), ("overrunCount", 64, "<Q"),
    ("underrunCount", 72, "<Q"), ("framesWritten", 80, "<Q"), ("framesRead", 88, "<Q"),
    ("packetsReceived", 96, "<Q"), ("bytesReceived", 104, "<Q"), ("lastWriteMs", 112, "<Q"),
    ("currentRmsDb", 120, "<f"), ("packetDurationMs", 124, "<I"), ("targetFrames", 128, "<I"),
    ("pluginSafetyFrames", 132, "<I"), ("pluginBufferFillMs", 136, "<I"), ("hostBlockSize", 140, "<I"),
    ("hostSampleRate", 144, "<I"), ("latencyTrimCount", 152, "<Q"), ("lastReadMs", 160, "<Q"),
    ("sharedMemoryWriteTimestampNs", 168, "<Q"), ("packetReceivedTimestampNs", 176, "<Q"),
    ("androidCaptureTimestampNs", 184, "<Q"), ("androidPacketCreatedTimestampNs", 192, "<Q"),
    ("androidPacketSentTimestampNs", 200, "<Q"), ("activeRoute", 208, "32s"),
]


def ring_folder(uid=None):
    """The private folder of the ring and the cue blocks, by the rule both deliverables
    follow: "/run/user/<uid>/quorvin" when /run/user/<uid> is a directory (not a symbolic
    link) of that user with mode 0700, else "/dev/shm/quorvin-<uid>"."""
    uid = os.getuid() if uid is None else uid
    runtime = "/run/user/%d" % uid
    try:
        info = os.lstat(runtime)
        if stat.S_ISDIR(info.st_mode) and info.st_uid == uid and stat.S_IMODE(info.st_mode) & 0o777 == 0o700:
            return runtime + "/quorvin"
    except FileNotFoundError:
        pass
    return "/dev/shm/quorvin-%d" % uid


def runtime_folder():
    """The user's runtime folder, which a sandbox makes as a login session would."""
    return "/run/user/%d" % os.getuid()


def remove_runtime_folder():
    """Takes the runtime folder away with all it holds, as for a user without a login session."""
    path = runtime_folder()
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def restore_runtime_folder():
    """The runtime folder as the sandbox made it: the user's own, mode 0700, empty."""
    remove_runtime_folder()
    os.mkdir(runtime_folder(), 0o700)
    os.chmod(runtime_folder(), 0o700)


def filesystem_type(path):
    """The type of the file system holding path ("tmpfs" for memory)."""
    return subprocess.run(["stat", "-f", "-c", "%T", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def ring_path():
    return os.path.join(ring_folder(), "LiveMicRingBuffer")


class Ring:
    """The ring file mapped read-write, as a plug-in maps it."""

    def __init__(self, path=None):
        self.path = path or ring_path()
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOFOLLOW)
        self.map = mmap.mmap(self.fd, RING_SIZE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)

    def header(self):
        out = {}
        for name, offset, fmt in RING_FIELDS:
            (value,) = struct.unpack_from(fmt, self.map, offset)
            if name == "activeRoute":
                value = value.split(b"\0", 1)[0].decode()
            out[name] = value
        return out

    def field(self, name):
        for key, offset, fmt in RING_FIELDS:
            if key == name:
                return struct.unpack_from(fmt, self.map, offset)[0]
        raise KeyError(name)

    def put(self, name, value):
        for key, offset, fmt in RING_FIELDS:
            if key == name:
                struct.pack_into(fmt, self.map, offset, value)
                return
        raise KeyError(name)

    def frames(self, start, count):
        """Frames start .. start+count-1 (frame numbers, not slots)."""
        out = []
        for n in range(start, start + count):
            out.append(struct.unpack_from("<f", self.map, HEADER + 4 * (n % CAPACITY))[0])
        return out

    def close(self):
        self.map.close()
        os.close(self.fd)


class EngineWithRing:
    """Class set-up of a test case: a phone's peer namespace, the engine in terminal mode
    (with ENGINE_ENV) and its Live Mic ring mapped, once its start-up log names the ring
    (unless WAIT_FOR_RING is false); all three go when the class ends."""

    ENGINE_ENV = None
    WAIT_FOR_RING = True

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli", env=cls.ENGINE_ENV)
        if cls.WAIT_FOR_RING:
            cls.engine.wait_for_log("Shared memory initialized: %s " % ring_path())
        cls.ring = Ring()

    @classmethod
    def tearDownClass(cls):
        cls.ring.close()
        cls.engine.stop()
        cls.peer.close()


def identity():
    doc = qvsandbox.engine_identity()
    return doc["desktopId"], doc["pairingToken"]


def pairing_headers():
    desktop_id, token = identity()
    return {"X-Quorvin-Desktop-Id": desktop_id, "X-Quorvin-Pairing-Token": token}


def register_lease(client_id="daw"):
    return request("POST", "/api/v1/engine-clients/register", {"clientId": client_id})


def unregister_lease(client_id="daw"):
    return request("POST", "/api/v1/engine-clients/unregister", {"clientId": client_id})


def live_status():
    return request("GET", "/api/v1/live/status").json()


def token_of(session_id):
    return session_id[:16].encode()


def int16_payload(values):
    return struct.pack("<%dh" % len(values), *values)


def float_payload(values):
    return struct.pack("<%df" % len(values), *values)


def qvlp_v1(token, seq, payload, fmt=0, version=1):
    head = b"QVLP" + bytes([version]) + token.ljust(16, b"\0")[:16] + struct.pack("<I", seq) + b"\0" * 13 + bytes([fmt])
    assert len(head) == 39
    return head + payload


def qvlp_v2(token, seq, payload, generation, fmt=0, capture=0, created=0, sent=0, header_size=73, version=2):
    head = b"QVLP" + bytes([version]) + token.ljust(16, b"\0")[:16] + struct.pack("<I", seq) + b"\0" * 13 + bytes([fmt])
    head += struct.pack("<HQQQQ", header_size, generation, capture, created, sent)
    assert len(head) == 73
    head += b"\0" * max(0, header_size - 73)
    return head + payload


class Phone:
    """A phone in the peer namespace: HTTP through curl, QVLP over its own UDP socket."""

    def __init__(self, peer, source=None):
        self.peer = peer
        self.udp = peer.socket()
        if source:
            self.udp.bind((source, 0))
        self.session = None

    def post(self, path, body, headers=None, with_identity=True):
        hdrs = dict(pairing_headers()) if with_identity else {}
        hdrs.update(headers or {})
        status, text = self.peer.curl("POST", path, body, headers=hdrs)
        return status, text

    def start(self, **fields):
        body = {"desktopId": identity()[0]}
        body.update(fields)
        status, text = self.post("/api/v1/live/start-session", body)
        if status == 200:
            self.session = json.loads(text)
        return status, text

    @property
    def token(self):
        return token_of(self.session["sessionId"])

    @property
    def generation(self):
        return self.session["sessionGeneration"]

    def heartbeat(self, **override):
        body = {"sessionId": self.session["sessionId"], "generation": self.generation, "source": "android"}
        body.update(override)
        return self.post("/api/v1/live/heartbeat", body)

    def stop(self, **override):
        body = {"sessionId": self.session["sessionId"], "generation": self.generation,
                "stoppedBy": "android", "reason": "user_stop"}
        body.update(override)
        return self.post("/api/v1/live/stop-session", body)

    def send(self, datagram, port=None):
        self.udp.sendto(datagram, (self.peer.LAN_ADDR, port or self.session["udpPort"]))

    def send_and_wait_handled(self, datagram):
        """Sends datagram and returns once the engine has handled it, whatever it made of it.
        The receive thread reads and handles its socket's datagrams one at a time, in the
        order they came: a second datagram follows, and once the namespace's UDP sockets have
        read both and none waits on the engine's port, the first has been handled."""
        port = self.session["udpPort"]
        read = udp_datagrams_read()
        self.send(datagram)
        self.send(datagram)
        qvsandbox.wait_until(lambda: udp_datagrams_read() >= read + 2 and udp_bytes_waiting(port) == 0, 30,
                             "the engine to read both datagrams")

    def close(self):
        self.udp.close()


def udp_datagrams_read():
    """UDP datagrams the programs of this network namespace have read so far (InDatagrams)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("InDatagrams")])


def udp_bytes_waiting(port):
    """Bytes queued, unread, on the UDP sockets of this network namespace bound to port."""
    waiting = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                waiting += int(fields[4].split(":")[1], 16)
    return waiting
