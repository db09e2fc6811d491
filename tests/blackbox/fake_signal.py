"""A signalling service of our own for tests: HTTPS with certificates from a test CA.

Used only inside the qvsandbox: trust_test_ca() bind-mounts, in the sandbox's own mount
namespace, a hosts file that maps the service names to 127.0.0.1 and a CA bundle that
includes the test CA, so the engine's libcurl verifies the service exactly as it would a
real one. Names served (one server, certificate chosen by SNI):

  signal.quorvin.test     certificate of the trusted test CA
  untrusted.quorvin.test  certificate of a CA nobody trusts
  wrongname.quorvin.test  certificate of the trusted CA, issued for another name

Under /v1/ the service keeps rooms as the coordinator expects them (rooms, rooms/poll,
rooms/decision, rooms/connected, rooms/end) and records every request. script() makes
the next request(s) to an endpoint answer otherwise: another status, a raw body, a slow
reply, a trickled one. Under /v1/test/ fixed behaviours serve the transport's own tests.
A plain-HTTP control port on 127.0.0.1 lets a test program in another process read the
records and steer the service (see ControlHandler).
"""

import http.server
import json
import os
import random
import secrets
import shutil
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time

TRUSTED = "signal.quorvin.test"
UNTRUSTED = "untrusted.quorvin.test"
WRONG_NAME = "wrongname.quorvin.test"
NAMES = (TRUSTED, UNTRUSTED, WRONG_NAME)
BASE_URL = "https://%s/v1/" % TRUSTED
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _make_ca(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def _make_leaf(folder, name, ca, dns):
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:%s\n" % dns)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + dns, cwd=folder)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
             "-out", name + ".crt", "-days", "2", "-extfile", ext, cwd=folder)


def make_certificates(folder):
    """Creates the test CA, a CA nobody trusts and the three server certificates."""
    _make_ca(folder, "ca", "/CN=Quorvin Test CA")
    _make_ca(folder, "rogue-ca", "/CN=Untrusted Test CA")
    _make_leaf(folder, "trusted", "ca", TRUSTED)
    _make_leaf(folder, "untrusted", "rogue-ca", UNTRUSTED)
    _make_leaf(folder, "wrongname", "ca", "other.quorvin.test")
    return folder


def _in_private_mount_namespace():
    # The sandboxed test runs as the child of the process that started the sandbox.
    try:
        return os.readlink("/proc/self/ns/mnt") != os.readlink("/proc/%d/ns/mnt" % os.getppid())
    except OSError:
        return False


def trust_test_ca(folder):
    """Maps the service names to loopback and trusts the test CA, in this mount namespace only."""
    if os.environ.get("QV_SANDBOX") != "1" or not _in_private_mount_namespace():
        raise RuntimeError("trust_test_ca() must run inside the test sandbox")
    hosts = os.path.join(folder, "hosts")
    with open("/etc/hosts") as src, open(hosts, "w") as dst:
        dst.write(src.read())
        dst.write("\n127.0.0.1 %s\n" % " ".join(NAMES))
    bundle = os.path.join(folder, "ca-certificates.crt")
    with open(bundle, "w") as dst:
        if os.path.exists(CA_BUNDLE):
            with open(CA_BUNDLE) as src:
                dst.write(src.read())
        with open(os.path.join(folder, "ca.crt")) as src:
            dst.write("\n" + src.read())
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    if not os.path.exists(CA_BUNDLE):
        os.makedirs(os.path.dirname(CA_BUNDLE), exist_ok=True)
        open(CA_BUNDLE, "a").close()
    subprocess.run(["mount", "--bind", bundle, CA_BUNDLE], check=True)


class Room:
    def __init__(self, room_id, code, producer_key, invitation, expires_at_ms):
        self.room_id = room_id
        self.code = code
        self.producer_key = producer_key
        self.invitation = invitation
        self.expires_at_ms = expires_at_ms
        self.requests = []
        self.selected = ""
        self.answer = None
        self.connected = False
        self.ended = False


def _now_ms():
    return int(time.time() * 1000)


class FakeSignal:
    """The service; start() serves HTTPS on port 443 and the control port, stop() ends both."""

    def __init__(self, cert_folder, port=443, control_port=0):
        self.cert_folder = cert_folder
        self.port = port
        self.control_port = control_port
        self.lock = threading.Condition()
        self.records = []
        self.scripts = {}
        self.rooms = {}
        self.room_reply = None          # replaces the whole "rooms" reply when set
        self.expires_in_ms = 600000
        self.auto_singer = False
        self._servers = []

    # ---- life --------------------------------------------------------------
    def start(self):
        contexts = {}
        for name, files in ((TRUSTED, "trusted"), (UNTRUSTED, "untrusted"), (WRONG_NAME, "wrongname")):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(self.cert_folder, files + ".crt"),
                                os.path.join(self.cert_folder, files + ".key"))
            contexts[name] = ctx
        default = contexts[TRUSTED]

        def pick(sock, server_name, _ctx):
            sock.context = contexts.get(server_name, default)

        default.sni_callback = pick
        service = self

        class Https(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return default.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

            def handle_error(self, request, client_address):
                pass  # failed handshakes are what some tests are about

        class Handler(ServiceHandler):
            fake = service

        https = Https(("127.0.0.1", self.port), Handler)
        self._servers.append(https)

        class Control(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        class ControlH(ControlHandler):
            fake = service

        control = Control(("127.0.0.1", self.control_port), ControlH)
        self.control_port = control.server_address[1]
        self._servers.append(control)
        for server in self._servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- steering ------------------------------------------------------------
    def script(self, endpoint, action, count=1):
        """The next `count` requests to endpoint (e.g. "rooms/poll") get action instead:
        {"status": n, "body": raw text, "delay": s, "trickle": [bytes, every_s], "size": n}."""
        with self.lock:
            self.scripts.setdefault(endpoint, []).extend([dict(action)] * count)

    def reset(self):
        with self.lock:
            self.records = []
            self.scripts = {}
            self.rooms = {}
            self.room_reply = None
            self.expires_in_ms = 600000
            self.auto_singer = False

    def requests_to(self, endpoint=None):
        with self.lock:
            return [r for r in self.records if endpoint is None or r["endpoint"] == endpoint]

    def wait_for(self, predicate, timeout=30.0):
        """Waits until predicate(self) holds (checked under the lock after every request)."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("fake signalling service: condition not met within %.0fs" % timeout)
                self.lock.wait(min(left, 0.1))

    def room(self, code=None):
        with self.lock:
            for room in self.rooms.values():
                if code is None or room.code == code:
                    return room
        return None

    def join(self, code, name="Singer"):
        """A singer enters the code: a new request appears in the room's poll."""
        with self.lock:
            room = next((r for r in self.rooms.values() if r.code == code and not r.ended), None)
            if room is None:
                return None
            request_id = secrets.token_hex(16)
            room.requests.append({"requestId": request_id, "singerName": name, "createdAtMs": _now_ms()})
            self.lock.notify_all()
            return request_id, room.invitation

    def set_answer(self, code, answer):
        with self.lock:
            room = next(r for r in self.rooms.values() if r.code == code)
            room.answer = answer
            self.lock.notify_all()

    # ---- the service ------------------------------------------------------------
    def _take_script(self, endpoint):
        with self.lock:
            queue = self.scripts.get(endpoint)
            if queue:
                return queue.pop(0)
        return None

    def _room_for(self, body):
        room = self.rooms.get(body.get("roomId")) if isinstance(body.get("roomId"), str) else None
        if room is None or body.get("producerKey") != room.producer_key or not room.producer_key:
            return None, (403, {"ok": False, "error": "unknown room or key"})
        if room.ended:
            return None, (410, {"ok": False, "error": "room ended"})
        return room, None

    def answer(self, endpoint, body):
        """The service's reply to one request: (status, JSON document)."""
        with self.lock:
            if not isinstance(body, dict):
                return 400, {"ok": False, "error": "body must be an object"}
            if endpoint == "rooms":
                if self.room_reply is not None:
                    return 200, self.room_reply
                key = body.get("producerKey")
                if not isinstance(key, str) or len(key) != 64 or not isinstance(body.get("invitation"), dict):
                    return 400, {"ok": False, "error": "bad room"}
                room_id = "room-%d" % (len(self.rooms) + 1)
                code = "%06d" % random.randrange(1000000)
                room = Room(room_id, code, key, body["invitation"], _now_ms() + self.expires_in_ms)
                self.rooms[room_id] = room
                if self.auto_singer:
                    room.requests.append({"requestId": secrets.token_hex(16), "singerName": "Auto Singer"})
                return 200, {"ok": True, "roomId": room_id, "code": code, "expiresAtMs": room.expires_at_ms}
            if endpoint not in ("rooms/poll", "rooms/decision", "rooms/connected", "rooms/end"):
                return 404, {"ok": False, "error": "no such endpoint"}
            room, refusal = self._room_for(body)
            if refusal:
                return refusal
            if endpoint == "rooms/poll":
                reply = {"ok": True, "requests": list(room.requests)}
                if room.selected:
                    reply["selectedRequestId"] = room.selected
                    if room.answer is not None:
                        reply["answer"] = room.answer
                return 200, reply
            if endpoint == "rooms/decision":
                request_id = body.get("requestId")
                if not any(r["requestId"] == request_id for r in room.requests) or not isinstance(body.get("approved"), bool):
                    return 410, {"ok": False, "error": "request gone"}
                if body["approved"]:
                    room.selected = request_id
                    room.requests = []
                    if self.auto_singer:
                        room.answer = {"app": "QuorvinRemote", "v": 1, "type": "answer", "name": "Auto Singer",
                                       "sessionId": room.invitation.get("sessionId", ""), "sdp": "v=0 auto answer"}
                else:
                    room.requests = [r for r in room.requests if r["requestId"] != request_id]
                return 200, {"ok": True}
            if endpoint == "rooms/connected":
                room.connected = True
                return 200, {"ok": True}
            room.ended = True
            return 200, {"ok": True}

    def record(self, path, headers, raw):
        endpoint = path[len("/v1/"):] if path.startswith("/v1/") else path
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        entry = {"path": path, "endpoint": endpoint, "headers": headers, "raw": raw, "json": parsed}
        with self.lock:
            self.records.append(entry)
            self.lock.notify_all()
        return entry


class ServiceHandler(http.server.BaseHTTPRequestHandler):
    fake = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        if status in (204, 304):
            data = b""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        for key, value in headers:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._send(405, '{"ok":false}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        headers = {k: v for k, v in self.headers.items()}
        entry = self.fake.record(self.path, headers, raw)
        endpoint = entry["endpoint"]

        if endpoint.startswith("test/"):
            return self._test_behaviour(endpoint[len("test/"):], entry)

        action = self.fake._take_script(endpoint)
        if action is not None:
            return self._scripted(action, endpoint, entry)
        status, doc = self.fake.answer(endpoint, entry["json"])
        self._send(status, json.dumps(doc))

    def _scripted(self, action, endpoint, entry):
        if action.get("delay"):
            time.sleep(action["delay"])
        if "body" in action:
            body = action["body"]
        elif "size" in action:
            pad = max(0, action["size"] - len('{"ok":true,"pad":""}'))
            body = '{"ok":true,"pad":"%s"}' % ("x" * pad)
        else:
            _, doc = self.fake.answer(endpoint, entry["json"])
            body = json.dumps(doc)
        status = action.get("status", 200)
        if "trickle" in action:
            step, every = action["trickle"]
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for i in range(0, len(data), step):
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(every)
            except OSError:
                pass
            return
        self._send(status, body)

    def _test_behaviour(self, name, entry):
        if name == "echo":
            doc = {"ok": True, "method": self.command, "path": self.path, "headers": entry["headers"],
                   "raw": entry["raw"]}
            return self._send(200, json.dumps(doc))
        if name.startswith("status/"):
            return self._send(int(name.split("/")[1]), '{"ok":false,"error":"scripted"}')
        if name == "redirect":
            return self._send(302, '{"ok":true,"redirected":false}', headers=[("Location", "/v1/test/echo")])
        if name == "ok-false":
            return self._send(200, '{"ok":false}')
        if name == "malformed":
            return self._send(200, '{"ok": true,')
        if name == "comment":
            return self._send(200, '{"ok": true /* note */}')
        if name.startswith("size/"):
            parts = name.split("/")
            size, status = int(parts[1]), int(parts[2]) if len(parts) > 2 else 200
            pad = max(0, size - len('{"ok":true,"pad":""}'))
            return self._send(status, '{"ok":true,"pad":"%s"}' % ("x" * pad))
        if name == "slow":
            time.sleep(12)
            return self._send(200, '{"ok":true}')
        if name == "trickle":
            self._scripted({"size": 60000, "trickle": [200, 0.1]}, name, entry)
            return
        self._send(404, '{"ok":false}')


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """Plain HTTP on 127.0.0.1 for test programs in other processes:
    GET /requests, POST /reset, POST /script {"endpoint", "action", "count"},
    POST /auto-singer {"on": bool}, POST /expires-in {"ms": n}, POST /room-reply {"reply": doc}."""

    fake = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, doc):
        data = json.dumps(doc).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            return self._reply([{k: r[k] for k in ("path", "endpoint", "headers", "raw")} for r in self.fake.requests_to()])
        self._reply({"ok": False})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        fake = self.fake
        if self.path == "/reset":
            fake.reset()
        elif self.path == "/script":
            fake.script(body["endpoint"], body["action"], body.get("count", 1))
        elif self.path == "/auto-singer":
            with fake.lock:
                fake.auto_singer = bool(body.get("on"))
        elif self.path == "/expires-in":
            with fake.lock:
                fake.expires_in_ms = int(body["ms"])
        elif self.path == "/room-reply":
            with fake.lock:
                fake.room_reply = body.get("reply")
        else:
            return self._reply({"ok": False})
        self._reply({"ok": True})


def trusted_certificates():
    """A folder with fresh certificates whose test CA this sandbox trusts."""
    folder = make_certificates(temp_folder())
    trust_test_ca(folder)
    return folder


def temp_folder():
    folder = tempfile.mkdtemp(prefix="signal-")
    return folder


def remove(folder):
    shutil.rmtree(folder, ignore_errors=True)
