"""Pairing as a phone does it: the approval flow from a LAN address, the desktop's decision
over loopback, the limits and error replies, and the version 1 confirmation."""

import qvsandbox

qvsandbox.enter()

import json
import math
import time
import unittest

from qvsandbox import Engine, Peer, request

REQUESTS = "/api/v2/pairing/requests"
STATUS = "/api/v2/pairing/requests/status"
PENDING = "/api/v2/pairing/requests/pending"
DECISION = "/api/v2/pairing/requests/decision"
CONFIRM = "/api/v1/pair/confirm"
SECRET = "0123456789abcdef" * 4
CANDIDATE = {"displayName": "qv0", "host": Peer.LAN_ADDR, "interfaceName": "qv0", "isLocallyReachable": True,
             "isLoopback": False, "isPrivateIPv4": True, "label": "Network", "routeType": "unknown"}


def indented(doc):
    return json.dumps(doc, indent=4, sort_keys=True, ensure_ascii=False)


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def error(text, **extra):
    return compact(dict({"error": text, "ok": False}, **extra))


def pairing_request(request_id, secret=SECRET, **fields):
    body = {"requestId": request_id, "requestSecret": secret, "androidDeviceId": "android-" + request_id}
    body.update(fields)
    return {k: v for k, v in body.items() if v is not None}


class PairingTest(unittest.TestCase):
    extra_addresses = []

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        for address in cls.extra_addresses:
            cls.peer.exec(["ip", "addr", "add", address + "/24", "dev", cls.peer.peer_if])

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def setUp(self):
        # A fresh engine per test: the pairing tables live in memory only.
        self.engine = Engine("--cli")
        self.identity = qvsandbox.engine_identity()

    def tearDown(self):
        self.engine.stop()

    def phone(self, path, body, source=None):
        return self.peer.curl("POST", path, body, source=source)

    def desktop(self, method, path, body=None):
        r = request(method, path, body)
        self.assertEqual("application/json", r.header("Content-Type"))
        return r.status, r.text


class ApprovalFlow(PairingTest):
    def assertExpiresIn(self, seconds, filed):
        """A request lives 120 s from its filing, counted down in whole seconds: later than the
        filing reply itself it shows at most 119, and at least what is left of 120 s since
        before it was sent."""
        self.assertLessEqual(math.floor(120 - (time.monotonic() - filed)), seconds)
        self.assertLessEqual(seconds, 119)

    def test_phone_pairs_after_approval(self):
        body = pairing_request("req-1", deviceName="Pixel 8", appVersion="3.1", connectionMethod="qr")
        filed = time.monotonic()
        status, text = self.phone(REQUESTS, body)
        self.assertEqual((202, '{"expiresInSeconds":120,"ok":true,"requestId":"req-1","state":"pending"}'),
                         (status, text))
        self.engine.wait_for_log("[Pairing] Approval requested by Pixel 8 at 192.168.77.2.\n")

        status, text = self.phone(STATUS, {"requestId": "req-1", "requestSecret": SECRET})
        self.assertEqual(202, status)
        doc = json.loads(text)
        self.assertEqual(compact(doc), text)
        self.assertEqual({"ok": True, "requestId": "req-1", "state": "pending"},
                         {k: v for k, v in doc.items() if k != "expiresInSeconds"})
        self.assertExpiresIn(doc["expiresInSeconds"], filed)

        # Only the desktop, over loopback, sees and decides requests.
        for path, desktop_body in ((PENDING, None), (DECISION, {"requestId": "req-1", "approved": True})):
            status, text = self.peer.curl("GET" if desktop_body is None else "POST", path, desktop_body)
            self.assertEqual((403, error("Pairing decisions are loopback-only")), (status, text))

        status, text = self.desktop("GET", PENDING)
        self.assertEqual(200, status)
        doc = json.loads(text)
        self.assertEqual(indented(doc), text)
        self.assertEqual(["ok", "requests"], list(doc))
        [entry] = doc["requests"]
        self.assertExpiresIn(entry.pop("expiresInSeconds"), filed)
        self.assertEqual({"androidDeviceId": "android-req-1", "appVersion": "3.1", "connectionMethod": "qr",
                          "deviceName": "Pixel 8", "requestId": "req-1", "sourceAddress": Peer.PEER_ADDR}, entry)

        status, text = self.desktop("POST", DECISION, {"requestId": "req-1", "approved": True})
        self.assertEqual((200, '{"ok":true,"requestId":"req-1","state":"approved"}'), (status, text))
        self.engine.wait_for_log("[Pairing] Approved Pixel 8.\n")

        status, text = self.phone(STATUS, {"requestId": "req-1", "requestSecret": SECRET})
        self.assertEqual(200, status)
        doc = json.loads(text)
        self.assertEqual(indented(doc), text)
        self.assertEqual({"app": "Quorvin", "candidates": [CANDIDATE], "desktopId": self.identity["desktopId"],
                          "desktopName": self.identity["desktopName"], "ok": True,
                          "pairingToken": self.identity["pairingToken"], "port": 8080, "protocolVersion": 1,
                          "state": "approved", "type": "desktop_pairing"}, doc)

        # The token goes to the holder of the secret only.
        status, text = self.phone(STATUS, {"requestId": "req-1", "requestSecret": SECRET.upper()})
        self.assertEqual((401, error("Invalid pairing request secret")), (status, text))
        # A decided request is off the list and cannot be decided again.
        self.assertEqual((200, indented({"ok": True, "requests": []})), self.desktop("GET", PENDING))
        status, text = self.desktop("POST", DECISION, {"requestId": "req-1", "approved": False})
        self.assertEqual((410, error("Pairing request is no longer pending")), (status, text))
        # Filing the same request again reports its state.
        status, text = self.phone(REQUESTS, body)
        self.assertEqual(200, status)
        self.assertEqual("approved", json.loads(text)["state"])
        # The paired phone can now validate its session (a plug-in holds a lease).
        request("POST", "/api/v1/engine-clients/register", {"clientId": "daw"})
        status, _ = self.peer.curl("POST", "/api/v1/session/validate", "", headers={
            "X-Quorvin-Desktop-Id": doc["desktopId"], "X-Quorvin-Pairing-Token": doc["pairingToken"]})
        self.assertEqual(200, status)

    def test_rejection(self):
        self.phone(REQUESTS, pairing_request("req-2", deviceName="Galaxy"))
        # A decision without "approved" rejects.
        status, text = self.desktop("POST", DECISION, {"requestId": "req-2"})
        self.assertEqual((200, '{"ok":true,"requestId":"req-2","state":"rejected"}'), (status, text))
        self.engine.wait_for_log("[Pairing] Rejected Galaxy.\n")
        status, text = self.phone(STATUS, {"requestId": "req-2", "requestSecret": SECRET})
        self.assertEqual((403, error("Connection request rejected in the plugin", state="rejected")), (status, text))
        self.assertNotIn(self.identity["pairingToken"], text)

    def test_info(self):
        status, text = self.peer.curl("GET", "/api/v2/pairing/info")
        self.assertEqual(200, status)
        self.assertEqual(indented({"app": "Quorvin", "approvalRequired": True, "desktopId": self.identity["desktopId"],
                                   "desktopName": self.identity["desktopName"], "networkCandidates": [CANDIDATE],
                                   "ok": True, "pluginManaged": True, "port": 8080, "protocolVersion": 2}), text)


class Limits(PairingTest):
    extra_addresses = ["192.168.77.3", "192.168.77.4"]

    def test_field_sizes_and_formats(self):
        bad = [
            b"",
            b"not json",
            b"[]",
            json.dumps(pairing_request("")).encode(),
            json.dumps(pairing_request("x" * 129)).encode(),
            json.dumps(pairing_request("a", secret=SECRET[:63])).encode(),
            json.dumps(pairing_request("a", secret=SECRET + "0")).encode(),
            json.dumps(pairing_request("a", secret=SECRET[:63] + "g")).encode(),
            json.dumps(pairing_request("a", androidDeviceId="")).encode(),
            json.dumps(pairing_request("a", androidDeviceId="d" * 257)).encode(),
            json.dumps(pairing_request("a", deviceName="n" * 129)).encode(),
            json.dumps(pairing_request("a", deviceName=7)).encode(),
            json.dumps(pairing_request("a", requestId=5)).encode(),
        ]
        for body in bad:
            with self.subTest(body=body[:60]):
                status, text = self.phone(REQUESTS, body.decode())
                self.assertEqual((400, error("Invalid pairing request")), (status, text))

        good = [
            ("i" * 128, pairing_request("i" * 128)),
            ("long-device", pairing_request("long-device", androidDeviceId="d" * 256, deviceName="n" * 128)),
            ("upper", pairing_request("upper", secret=SECRET.upper(), deviceName="")),
            ("unnamed", pairing_request("unnamed")),
        ]
        for request_id, body in good:
            with self.subTest(request_id=request_id[:20]):
                status, text = self.phone(REQUESTS, body)
                self.assertEqual(202, status, text)
        names = {r["requestId"]: r for r in json.loads(self.desktop("GET", PENDING)[1])["requests"]}
        self.assertEqual("Android phone", names["unnamed"]["deviceName"])
        self.assertEqual("", names["upper"]["deviceName"])
        self.assertEqual(("unknown", "unknown"), (names["unnamed"]["appVersion"], names["unnamed"]["connectionMethod"]))

    def test_repeats_rate_limit_and_pending_cap(self):
        first = pairing_request("rate-0")
        self.assertEqual(202, self.phone(REQUESTS, first)[0])
        self.assertEqual(202, self.phone(REQUESTS, first)[0])  # a repeat is not counted
        status, text = self.phone(REQUESTS, pairing_request("rate-0", secret="f" * 64))
        self.assertEqual((409, error("Pairing request ID is already in use")), (status, text))
        for i in range(1, 5):
            self.assertEqual(202, self.phone(REQUESTS, pairing_request("rate-%d" % i))[0])
        status, text = self.phone(REQUESTS, pairing_request("rate-5"))
        self.assertEqual((429, error("Too many pairing requests. Try again shortly.")), (status, text))
        self.assertEqual(202, self.phone(REQUESTS, first)[0])  # its state is still reported

        # Ten pending in all: five more from a second address, then none from a third.
        for i in range(5):
            self.assertEqual(202, self.phone(REQUESTS, pairing_request("more-%d" % i), source="192.168.77.3")[0])
        status, text = self.phone(REQUESTS, pairing_request("eleventh"), source="192.168.77.4")
        self.assertEqual((429, error("Too many pairing requests. Try again shortly.")), (status, text))
        # A decision frees a place.
        self.desktop("POST", DECISION, {"requestId": "more-0", "approved": False})
        self.assertEqual(202, self.phone(REQUESTS, pairing_request("eleventh"), source="192.168.77.4")[0])

        ids = [r["requestId"] for r in json.loads(self.desktop("GET", PENDING)[1])["requests"]]
        self.assertEqual(sorted(ids), ids)  # ascending request id
        self.assertEqual(10, len(ids))
        self.assertNotIn("more-0", ids)

    def test_status_and_decision_errors(self):
        status, text = self.phone(STATUS, {"requestId": "never", "requestSecret": SECRET})
        self.assertEqual((410, error("Pairing request expired", state="expired")), (status, text))
        for body in ("", "{", "[1]", '{"requestId": 5}', '{"requestSecret": null}'):
            with self.subTest(status_body=body):
                status, text = self.phone(STATUS, body)
                self.assertEqual((400, error("Invalid pairing status request")), (status, text))

        self.phone(REQUESTS, pairing_request("dec"))
        for body in (b"", b"{", b'{"requestId": "dec", "approved": 1}', b'{"requestId": "dec", "approved": "yes"}',
                     b'{"requestId": ["dec"]}'):
            with self.subTest(decision_body=body):
                r = request("POST", DECISION, body, {"Content-Type": "application/json"})
                self.assertEqual((400, error("Invalid pairing decision")), (r.status, r.text))
        self.assertEqual((410, error("Pairing request is no longer pending")),
                         self.desktop("POST", DECISION, {"requestId": "unknown", "approved": True}))
        # The bad decisions left the request pending.
        status, text = self.phone(STATUS, {"requestId": "dec", "requestSecret": SECRET})
        self.assertEqual(202, status)

    def test_device_names_reach_the_log_without_control_characters(self):
        name = "Evil\nPhone\x1b[31m\u0085!"
        self.phone(REQUESTS, pairing_request("evil", deviceName=name))
        self.desktop("POST", DECISION, {"requestId": "evil", "approved": True})
        self.engine.wait_for_log("[Pairing] Approved ")
        out = self.engine.output()
        self.assertIn("[Pairing] Approval requested by Evil?Phone?[31m?! at 192.168.77.2.\n", out)
        self.assertIn("[Pairing] Approved Evil?Phone?[31m?!.\n", out)
        self.assertNotIn("\x1b[31m", out.replace("\x1b[40m", "").replace("\x1b[47m", "").replace("\x1b[0m", ""))
        # The pending list hands the name back as it was sent.
        self.phone(REQUESTS, pairing_request("evil-2", deviceName=name))
        [entry] = json.loads(self.desktop("GET", PENDING)[1])["requests"]
        self.assertEqual(name, entry["deviceName"])


class VersionOneConfirm(PairingTest):
    def test_confirm(self):
        good = {"app": "Quorvin", "desktopId": self.identity["desktopId"], "pairingToken": self.identity["pairingToken"]}
        status, text = self.phone(CONFIRM, good)
        self.assertEqual(200, status)
        self.assertEqual(indented({"desktopId": self.identity["desktopId"], "desktopName": self.identity["desktopName"],
                                   "message": "paired", "ok": True, "serverPort": 8080}), text)
        self.engine.wait_for_log("[Wi-Fi] Pairing confirmed from Android device.\n")

        wrong = [dict(good, app="quorvin"), dict(good, desktopId=good["desktopId"].upper()),
                 dict(good, pairingToken=good["pairingToken"][:-1]), {"desktopId": good["desktopId"]}, {}]
        for body in wrong:
            with self.subTest(body=body):
                status, text = self.phone(CONFIRM, body)
                self.assertEqual((401, indented({"error": "Invalid or expired pairing token", "ok": False})),
                                 (status, text))

        for body in ("", "{oops", '{"app": 1}', "[]"):
            with self.subTest(body=body):
                status, text = self.phone(CONFIRM, body)
                self.assertEqual((400, indented({"error": "Invalid request format", "ok": False})), (status, text))
        errors = [l for l in self.engine.lines() if l.startswith("[Wi-Fi] Pair confirm error: ")]
        self.assertEqual(4, len(errors), errors)
        self.assertEqual(1, self.engine.output().count("[Wi-Fi] Pairing confirmed from Android device."))


if __name__ == "__main__":
    unittest.main(verbosity=2)
