"""A Remote Session from a six-digit code to a connected singer, through the real engine binary:
the routes driven from loopback as the plug-in drives them, the fake HTTPS signalling service
holding the room, a STUN responder for the engine's ICE gathering, and the aiortc singer in a
second network namespace that picks up the invitation, answers through the service's poll,
says hello and sends a take over the data channel."""

import qvsandbox

qvsandbox.enter()

import hashlib
import json
import os
import threading
import time
import unittest

import fake_signal
import qvremote
import takefixtures
from qvsandbox import Engine, Peer, request

HEARTBEAT = "/api/v1/engine-clients/heartbeat"
UNREGISTER = "/api/v1/engine-clients/unregister"
STATUS = "/api/v1/remote/status"
RESUME_KEY = "0123456789abcdef" * 4
DEADLINE = 90  # generous: every test of the suite may be running at once
# The published status: the host's session snapshot (without its invitation) with the
# coordinator's own members, or the coordinator's members alone when the host has no session.
COORDINATOR_KEYS = {"ok", "state", "code", "requests", "error", "expiresAtMs"}
SESSION_KEYS = COORDINATOR_KEYS | {"sessionId", "phoneName", "securityCode", "approved", "receivingBytes",
                                   "takeBytes", "cueFeedback", "music"}
# An answer as a singer's browser writes one; it passes the engine's description rules.
ANSWER_SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
              "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
              "a=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\r\na=setup:active\r\n"
              "a=sctp-port:5000\r\n")


def compact(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def security_code(offer, answer):
    digest = hashlib.sha256((offer + "\n" + answer).encode()).hexdigest()
    return "-".join((digest[0:4], digest[4:8], digest[8:12]))


def op(name, body=None):
    r = request("POST", "/api/v1/remote/" + name, body)
    if r.status != 200:
        raise AssertionError("%s answered %d: %s" % (name, r.status, r.text))
    return r.json()


class Lease:
    """Holds an engine-client lease as a plug-in does: a heartbeat every two seconds."""

    def __init__(self, client_id="daw"):
        self.client_id = client_id
        self._stop = threading.Event()
        request("POST", HEARTBEAT, {"clientId": client_id})
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(2.0):
            try:
                request("POST", HEARTBEAT, {"clientId": self.client_id})
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self._thread.join()
        request("POST", UNREGISTER, {"clientId": self.client_id})


class RemoteConnect(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = fake_signal.trusted_certificates()
        cls.signal = fake_signal.FakeSignal(cls.certs).start()
        cls.peer = Peer()
        cls.stun = qvremote.StunResponder(Peer.LAN_ADDR)
        # The room is polled every 250 ms instead of every 2 s: the flow waits for polls.
        cls.engine = Engine("--cli", env={"QUORVIN_SIGNALING_URL": fake_signal.BASE_URL,
                                          "QUORVIN_STUN_SERVER": cls.stun.url,
                                          "QUORVIN_TEST_TIMINGS": "remotePollInterval=250"})
        cls.lease = Lease()
        home = os.environ["HOME"]
        cls.identity = qvsandbox.engine_identity(home)
        cls.recordings = os.path.join(home, "Music", "Quorvin", "Recordings")

    @classmethod
    def tearDownClass(cls):
        cls.lease.close()
        cls.engine.stop()
        cls.stun.close()
        cls.peer.close()
        cls.signal.stop()

    def setUp(self):
        self.signal.reset()
        self.singer = None

    def tearDown(self):
        if self.singer is not None:
            self.singer.close()
        op("end")
        self.wait_state("idle")

    # ---- helpers ----------------------------------------------------------------------------
    def status(self):
        r = request("GET", STATUS)
        self.assertEqual(200, r.status, r.text)
        self.assertEqual(compact(r.json()), r.text, "the status is compact with sorted keys")
        return r.json()

    def wait_state(self, wanted, timeout=DEADLINE):
        """Polls the status until its state is `wanted`; an unexpected "unavailable" fails at once."""
        deadline = time.monotonic() + timeout
        while True:
            doc = self.status()
            if doc["state"] == wanted:
                return doc
            if doc["state"] == "unavailable" and wanted != "unavailable":
                self.fail("the session failed while waiting for %r: %s\nengine log:\n%s"
                          % (wanted, doc.get("error"), self.engine.output()[-4000:]))
            if time.monotonic() >= deadline:
                self.fail("state %r not reached within %ds: %s" % (wanted, timeout, doc))
            time.sleep(0.05)

    def sent(self, endpoint):
        """The bodies the engine sent to one endpoint of the service, checked for form."""
        bodies = []
        for entry in self.signal.requests_to(endpoint):
            self.assertEqual("application/json", entry["headers"].get("Content-Type"))
            self.assertEqual("application/json", entry["headers"].get("Accept"))
            self.assertEqual(compact(entry["json"]), entry["raw"], "compact JSON with sorted keys")
            bodies.append(entry["json"])
        return bodies

    def open_room(self):
        """create, then "waiting" with the room's code; returns (code, room, producer key)."""
        self.assertIn(op("create")["state"], ("starting", "waiting"))
        doc = self.wait_state("waiting")
        code = doc["code"]
        self.assertRegex(code, r"^[0-9]{6}$")
        room = self.signal.room(code)
        self.assertIsNotNone(room, "the code is the service's room code")
        self.assertEqual([], doc["requests"])
        self.assertEqual("", doc["error"])
        self.assertEqual(room.expires_at_ms, doc["expiresAtMs"])
        self.assertEqual(SESSION_KEYS, set(doc), "the invitation never reaches the status")
        self.assertTrue(doc["ok"])
        self.assertEqual(("", "", False), (doc["phoneName"], doc["securityCode"], doc["approved"]))

        [registration] = self.sent("rooms")
        self.assertEqual(["invitation", "producerKey"], sorted(registration))
        key = registration["producerKey"]
        self.assertRegex(key, r"^[0-9a-f]{64}$")
        invitation = registration["invitation"]
        self.assertEqual(room.invitation, invitation)
        self.assertEqual(("QuorvinRemote", 1, "offer"), (invitation["app"], invitation["v"], invitation["type"]))
        self.assertRegex(invitation["sessionId"], r"^[0-9a-f]{32}$")
        self.assertEqual(self.identity["desktopId"], invitation["desktopId"])
        self.assertEqual(self.identity["desktopName"][:80], invitation["name"])
        self.assertIn("m=application ", invitation["sdp"])
        self.assertNotIn(" typ relay", invitation["sdp"])
        self.assertEqual(doc["sessionId"], invitation["sessionId"])
        return code, room, key

    def join(self, code, name):
        """A singer enters the code; the desktop sees the request; returns (request id, invitation)."""
        request_id, invitation = self.signal.join(code, name)
        doc = self.wait_state("approval")
        self.assertEqual([request_id], [r["requestId"] for r in doc["requests"]])
        self.assertEqual(name, doc["requests"][0]["singerName"])
        self.assertEqual(code, doc["code"])
        return request_id, invitation

    # ---- the flows --------------------------------------------------------------------------
    def connect_singer(self, name):
        """From create to "connected": the singer joins with the code, the desktop user approves,
        the singer answers through the service, says hello, and the engine approves it in the
        host. Returns (code, room, producer key, invitation, answer SDP)."""
        code, room, key = self.open_room()
        request_id, invitation = self.join(code, name)

        # The desktop user approves the singer's request: the service learns it, the status
        # shows "connecting", and the room keeps being polled for the singer's answer.
        op("decision", {"requestId": request_id, "approved": True})
        doc = self.wait_state("connecting")
        self.assertEqual([], doc["requests"])
        self.assertEqual([{"approved": True, "producerKey": key, "requestId": request_id, "roomId": room.room_id}],
                         self.sent("rooms/decision"))
        polls = len(self.signal.requests_to("rooms/poll"))
        self.signal.wait_for(lambda s: len(s.requests_to("rooms/poll")) > polls, DEADLINE)
        self.assertEqual("connecting", self.status()["state"], "no answer yet, still connecting")

        # The singer answers the invitation it picked up and posts the answer to the service.
        self.singer = qvremote.Singer(self.peer)
        answer_sdp = self.singer.answer(invitation["sdp"])
        self.signal.set_answer(code, {"app": "QuorvinRemote", "v": 1, "type": "answer", "name": name,
                                      "sessionId": invitation["sessionId"], "sdp": answer_sdp})
        self.singer.wait_open()
        self.singer.say({"type": "hello", "name": name, "resumeKey": RESUME_KEY})
        session_id = invitation["sessionId"]
        self.assertEqual(session_id, self.singer.expect("waiting")["sessionId"])
        # The desktop user already chose this singer: the engine approves without asking again.
        self.assertEqual(session_id, self.singer.expect("approved")["sessionId"])
        self.singer.start_heartbeat()

        doc = self.wait_state("connected")
        self.assertEqual(security_code(invitation["sdp"], answer_sdp), doc["securityCode"])
        self.assertRegex(doc["securityCode"], r"^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$")
        self.assertEqual((name, True, session_id), (doc["phoneName"], doc["approved"], doc["sessionId"]))
        self.assertEqual(("", [], ""), (doc["code"], doc["requests"], doc["error"]))
        self.assertEqual(SESSION_KEYS, set(doc))
        self.assertEqual((room.expires_at_ms, 0, 0, None),
                         (doc["expiresAtMs"], doc["receivingBytes"], doc["takeBytes"], doc["cueFeedback"]))
        self.signal.wait_for(lambda s: s.room(code).connected, DEADLINE)
        self.assertEqual([{"producerKey": key, "roomId": room.room_id}], self.sent("rooms/connected"))
        self.assertGreater(self.stun.requests, 0, "the engine gathered through the configured STUN server")
        return code, room, key, invitation, answer_sdp

    # ---- the flows --------------------------------------------------------------------------
    def test_code_to_connected_singer_and_a_take(self):
        code, room, key, invitation, _ = self.connect_singer("Ana")
        session_id = invitation["sessionId"]

        # A take over the control channel proves the link: verified and stored with its sidecar.
        wav = os.path.join(os.environ["HOME"], "take.wav")  # the singer's namespace shares our files
        audio = takefixtures.sox_wav(wav, seconds=0.5)
        self.assertGreater(len(audio), 16384 * 2)
        meta = takefixtures.metadata_for(audio, title="Chorus")
        self.singer.say({"type": "take_start", "metadata": meta})
        self.assertEqual(0, self.singer.expect("take_ack")["offset"])
        self.singer.send_file(wav, 0, len(audio))
        self.singer.expect("take_ack", also=lambda m: m["offset"] == len(audio))
        self.singer.say({"type": "take_finish"})
        self.assertEqual(meta["takeId"], self.singer.expect("take_complete")["takeId"])
        stored = [n for n in os.listdir(self.recordings) if n.endswith(".wav")]
        self.assertEqual(1, len(stored), os.listdir(self.recordings))
        with open(os.path.join(self.recordings, stored[0]), "rb") as f:
            self.assertEqual(audio, f.read())
        sidecar_name = stored[0][:-len(".wav")] + ".json"
        with open(os.path.join(self.recordings, sidecar_name)) as f:
            sidecar = json.load(f)
        self.assertEqual(("remote_p2p", "Ana", session_id, meta["sha256"]),
                         (sidecar["transferMethod"], sidecar["singerName"], sidecar["remoteSessionId"],
                          sidecar["sha256"]))
        self.assertEqual([], [n for n in os.listdir(self.recordings) if ".tmp" in n])
        self.assertEqual("connected", self.status()["state"])

        # Once the service accepted the connected report the room is no longer polled.
        records = self.signal.requests_to()
        reported = max(i for i, e in enumerate(records) if e["endpoint"] == "rooms/connected")
        self.assertEqual([], [e["endpoint"] for e in records[reported + 1:]])

        # Ending the session closes it for the singer; the service was told of the connection
        # already, so no "rooms/end" goes out for it.
        self.assertIn(op("end")["state"], ("stopping", "idle"))
        doc = self.wait_state("idle")
        self.assertEqual(("", "", [], 0), (doc["error"], doc["code"], doc["requests"], doc["expiresAtMs"]))
        self.assertEqual(COORDINATOR_KEYS, set(doc), "the host has no session")
        self.singer.expect_ended()
        self.assertEqual([], self.sent("rooms/end"))
        self.assertFalse(self.signal.room(code).ended)

    def test_rejected_singer_then_end(self):
        code, room, key = self.open_room()
        request_id, _ = self.join(code, "Bo")

        # A rejected request leaves the room open: the service drops it and the next poll
        # shows the room waiting again.
        op("decision", {"requestId": request_id, "approved": False})
        self.signal.wait_for(lambda s: len(s.requests_to("rooms/decision")) == 1, DEADLINE)
        self.assertEqual([{"approved": False, "producerKey": key, "requestId": request_id, "roomId": room.room_id}],
                         self.sent("rooms/decision"))
        doc = self.wait_state("waiting")
        self.assertEqual((code, [], ""), (doc["code"], doc["requests"], doc["error"]))
        self.assertFalse(doc["approved"])

        # Another singer asks; the desktop ends the session instead: the room is ended at the
        # service with the room's key.
        self.join(code, "Cy")
        self.assertIn(op("end")["state"], ("stopping", "idle"))
        doc = self.wait_state("idle")
        self.assertEqual(("", "", [], 0), (doc["error"], doc["code"], doc["requests"], doc["expiresAtMs"]))
        self.assertEqual(COORDINATOR_KEYS, set(doc))
        self.assertEqual([{"producerKey": key, "roomId": room.room_id}], self.sent("rooms/end"))
        self.assertTrue(self.signal.room(code).ended)
        self.assertEqual([], self.sent("rooms/connected"))

    def test_refused_answers_end_the_room(self):
        # An answer the host refuses ends the session with the host's sentence, and the room,
        # never reported connected, is ended at the service.
        cases = [
            ("another session", lambda a: dict(a, sessionId="f" * 32),
             "Invitation expired, already used or belongs to another session."),
            ("relayed candidate", lambda a: dict(a, sdp=a["sdp"] + "a=candidate:1 1 UDP 1 100.64.0.9 9 typ relay\r\n"),
             "Unsupported or unsafe Remote Session description."),
            ("not ours", lambda a: dict(a, app="Other"), "Invalid Remote Session file."),
        ]
        for name, spoil, sentence in cases:
            with self.subTest(name):
                self.signal.reset()
                code, room, key = self.open_room()
                request_id, invitation = self.join(code, "Ed")
                op("decision", {"requestId": request_id, "approved": True})
                self.wait_state("connecting")
                answer = {"app": "QuorvinRemote", "v": 1, "type": "answer", "name": "Ed",
                          "sessionId": invitation["sessionId"], "sdp": ANSWER_SDP}
                self.signal.set_answer(code, spoil(answer))
                doc = self.wait_state("unavailable")
                self.assertEqual(sentence, doc["error"])
                self.assertEqual(COORDINATOR_KEYS, set(doc), "the host's session is closed")
                self.assertEqual([{"producerKey": key, "roomId": room.room_id}], self.sent("rooms/end"))
                self.assertTrue(self.signal.room(code).ended)
                op("end")
                self.assertEqual("", self.wait_state("idle")["error"], "end clears the error")

    def test_singer_lost_after_connected(self):
        self.connect_singer("Di")
        # The singer's side goes away: the engine's connection drops, and the session is over.
        self.singer.command({"cmd": "close"})
        doc = self.wait_state("unavailable")
        self.assertEqual("Remote session ended. Generate a new code to reconnect.", doc["error"])
        self.assertEqual(("", [], 0), (doc["code"], doc["requests"], doc["expiresAtMs"]))
        self.assertEqual(COORDINATOR_KEYS, set(doc), "the host's session is closed")
        self.assertEqual([], self.sent("rooms/end"), "the connection was reported, the room is not ended")
        # The error stays until the next create or end.
        self.assertEqual(doc["error"], self.status()["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
