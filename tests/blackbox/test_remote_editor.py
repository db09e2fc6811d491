"""The editor's Remote Session page against the real engine binary, in the sandbox.

Runs the GUI test program plugin_editor_remote_session_tests (the plug-in's processor and
editor in-process, under its own Xvfb) with the world of the engine's Remote Session tests
around it: the fake HTTPS signalling service, a STUN responder, a plug-in lease held as a
DAW holds one, and the aiortc singer in a second network namespace. The program drives the
page; it plays the singer's side through this script's control port on 127.0.0.1 (plain
HTTP, JSON bodies), passed in QV_REMOTE_DRIVER:

  POST /join {"code", "name", "listing": "service"|"legacy"} -> {"requestId"}
  POST /singer/connect {"code"}   -> {"securityCode"}  the approved singer answers and says hello
  POST /take/start {}            -> {"takeBytes", "sent"}  announces a take, sends its first half
  POST /take/finish {}           -> {"takeId"}  sends the rest; the engine has stored it
  POST /singer/music {}          -> {"packets"}  music RTP packets the singer has received
  POST /singer/close {}          -> {}  the singer's side goes away
  POST /engine/stop {}, /engine/start {} -> {}
"""

import qvsandbox

qvsandbox.enter()

import hashlib
import http.server
import json
import os
import secrets
import sys
import threading
import time

import fake_signal
import gtestrun
import qvremote
import takefixtures
from qvsandbox import Engine, Peer, request

HEARTBEAT = "/api/v1/engine-clients/heartbeat"
MUSIC_SSRC = 0x51564355


def security_code(offer, answer):
    digest = hashlib.sha256((offer + "\n" + answer).encode()).hexdigest()
    return "-".join((digest[0:4], digest[4:8], digest[8:12]))


class Lease:
    """An engine-client lease renewed every two seconds, as a plug-in instance holds one."""

    def __init__(self, client_id="editor-test-daw"):
        self.client_id = client_id
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                request("POST", HEARTBEAT, {"clientId": self.client_id}, timeout=3)
            except OSError:
                pass
            if self._stop.wait(2.0):
                return

    def close(self):
        self._stop.set()
        self._thread.join()


class World:
    def __init__(self):
        self.certs = fake_signal.trusted_certificates()
        self.signal = fake_signal.FakeSignal(self.certs).start()
        self.peer = Peer()
        self.stun = qvremote.StunResponder(Peer.LAN_ADDR)
        self.engine = None
        self.start_engine()
        self.lease = Lease()
        self.singer = None
        self.invitations = {}
        self.take = None

    def start_engine(self):
        self.engine = Engine("--cli", env={"QUORVIN_SIGNALING_URL": fake_signal.BASE_URL,
                                           "QUORVIN_STUN_SERVER": self.stun.url})

    def stop_engine(self):
        self.engine.stop()

    def close(self):
        self.close_singer()
        self.lease.close()
        self.engine.stop()
        self.stun.close()
        self.peer.close()
        self.signal.stop()

    def close_singer(self):
        if self.singer is not None:
            self.singer.close()
            self.singer = None

    # ---- the singer's side ----------------------------------------------------------------
    def join(self, code, name, listing):
        if listing == "legacy":
            request_id, invitation = self.signal.join(code, name)
        else:
            # A listing as the signalling service writes it: the singer's name and when the
            # request expires.
            with self.signal.lock:
                room = next(r for r in self.signal.rooms.values() if r.code == code and not r.ended)
                request_id = secrets.token_hex(16)
                room.requests.append({"requestId": request_id, "name": name,
                                      "expiresAtMs": int(time.time() * 1000) + 120000})
                invitation = room.invitation
                self.signal.lock.notify_all()
        self.invitations[code] = invitation
        return {"requestId": request_id}

    def connect(self, code, name="Ana"):
        invitation = self.invitations[code]
        self.close_singer()
        self.singer = qvremote.Singer(self.peer)
        answer_sdp = self.singer.answer(invitation["sdp"])
        self.signal.set_answer(code, {"app": "QuorvinRemote", "v": 1, "type": "answer", "name": name,
                                      "sessionId": invitation["sessionId"], "sdp": answer_sdp})
        self.singer.wait_open()
        self.singer.say({"type": "hello", "name": name, "resumeKey": secrets.token_hex(32)})
        self.singer.expect("approved")
        self.singer.start_heartbeat()
        return {"securityCode": security_code(invitation["sdp"], answer_sdp)}

    def take_start(self):
        path = os.path.join(os.environ["HOME"], "take.wav")  # the singer's namespace shares our files
        audio = takefixtures.sox_wav(path, seconds=1.0)
        meta = takefixtures.metadata_for(audio, title="Chorus")
        self.take = (path, audio, meta)
        self.singer.say({"type": "take_start", "metadata": meta})
        self.singer.expect("take_ack", also=lambda m: m.get("offset") == 0)
        half = len(audio) // 2
        self.singer.send_file(path, 0, half)
        return {"takeBytes": len(audio), "sent": half}

    def take_finish(self):
        path, audio, meta = self.take
        half = len(audio) // 2
        self.singer.send_file(path, half, len(audio) - half)
        self.singer.expect("take_ack", also=lambda m: m.get("offset") == len(audio))
        self.singer.say({"type": "take_finish"})
        return {"takeId": self.singer.expect("take_complete")["takeId"]}

    def music(self):
        self.singer.command({"cmd": "rtp"})
        packets = self.singer.take(lambda e: e["event"] == "rtp", 30, "rtp")["packets"]
        return {"packets": sum(1 for p in packets if p.get("ssrc") == MUSIC_SSRC)}

    def singer_close(self):
        self.singer.command({"cmd": "close"})
        return {}


def serve(world):
    routes = {
        "/join": lambda b: world.join(b["code"], b.get("name", "Singer"), b.get("listing", "service")),
        "/singer/connect": lambda b: world.connect(b["code"], b.get("name", "Ana")),
        "/take/start": lambda b: world.take_start(),
        "/take/finish": lambda b: world.take_finish(),
        "/singer/music": lambda b: world.music(),
        "/singer/close": lambda b: world.singer_close(),
        "/engine/stop": lambda b: (world.stop_engine(), {})[1],
        "/engine/start": lambda b: (world.start_engine(), {})[1],
    }
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(length) or b"{}")
            route = routes.get(self.path)
            try:
                if route is None:
                    raise KeyError("no route " + self.path)
                with lock:
                    reply, status = route(body), 200
            except Exception as e:  # reported to the test program, which fails with it
                reply, status = {"error": "%s: %s" % (type(e).__name__, e)}, 500
            data = json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def gtest_arguments(arguments):
    """--only=NAME (as scripts/screenshots passes it) runs the tests whose names hold NAME.
    Without a filter every test runs but the pictures, which are drawn only into the folder
    QV_SCREENSHOT_DIR names."""
    out = ["--gtest_filter=*%s*" % a[len("--only="):] if a.startswith("--only=") else a for a in arguments]
    if not any(a.startswith("--gtest_filter=") for a in out) and not os.environ.get("QV_SCREENSHOT_DIR"):
        out.append("--gtest_filter=-*Screenshots*")
    return out


def main():
    binary = os.path.join(qvsandbox.build_dir(), "tests", "plugin", "editor", "plugin_editor_remote_session_tests")
    world = World()
    server = serve(world)
    try:
        env = dict(os.environ, QV_REMOTE_DRIVER=str(server.server_address[1]))
        # Every test the arguments select must run and pass, and they must select one.
        _, why = gtestrun.run([binary] + gtest_arguments(sys.argv[1:]), env, timeout=540, echo=True)
        if why:
            print("test_remote_editor: %s" % why, flush=True)
            sys.stderr.write("engine log (tail):\n" + world.engine.output()[-6000:] + "\n")
        return 1 if why else 0
    finally:
        server.shutdown()
        world.close()


if __name__ == "__main__":
    sys.exit(main())
