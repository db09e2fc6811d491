"""Network candidates on real interfaces, the status, session-validation and retired routes,
the pairing-payload route and the QR code printed in terminal mode."""

import qvsandbox

qvsandbox.enter()

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from qvsandbox import Engine, Peer, request, run

ESC = "\x1b"
DARK = ESC + "[40m  " + ESC + "[0m"
LIGHT = ESC + "[47m  " + ESC + "[0m"
STATUS_KEYS = ["app", "bindAddress", "desktopId", "desktopName", "discoveryService", "discoveryUdpPort",
               "engineClientCount", "engineVersion", "liveMicApiVersion", "liveMicSupported", "nearbyDiscovery",
               "networkCandidates", "pairingAvailable", "pairingProtocolVersion", "pairingTokenRequired",
               "pluginManaged", "port", "recordingsPath", "serverPort", "version"]
CANDIDATE_KEYS = ["displayName", "host", "interfaceName", "isLocallyReachable", "isLoopback", "isPrivateIPv4",
                  "label", "routeType"]

# Interfaces of the engine's namespace besides the peer link qv0 (192.168.77.1):
# name -> (address/prefix, label, route, advertised)
LINKS = {
    "hs0": ("172.20.10.1/28", "Phone Hotspot", "phone_hotspot", True),
    "USBnet0": ("10.42.0.1/24", "USB Cable", "usb_cable", True),  # "USB" in its display name
    "rn0": ("192.168.42.129/24", "USB Cable", "usb_cable", True),  # the USB-tether subnet
    "utun3": ("10.8.0.1/24", "Network", "unknown", False),  # a tunnel: never advertised
    "pub0": ("100.64.1.1/24", "Network", "unknown", False),  # not a private address
    "un0": ("10.77.0.1/24", "Network", "unknown", False),  # does not answer (below)
}
UNREACHABLE = {"un0"}
ROUTE_RANK = {"wifi_lan": 0, "phone_hotspot": 1, "usb_cable": 2}


def indented(doc):
    return json.dumps(doc, indent=4, sort_keys=True, ensure_ascii=False)


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def system_ipv4_order():
    """(interface, address) in the order the system lists its IPv4 addresses."""
    out = run(["ip", "-o", "-4", "addr", "show"], stdout=subprocess.PIPE).stdout.decode()
    order = []
    for line in out.splitlines():
        fields = line.split()
        order.append((fields[1], fields[3].split("/")[0]))
    return order


def expected_local():
    """The candidates the engine should list, each as its eight-key object, in system order."""
    table = {"qv0": ("Network", "unknown")}
    table.update({name: (label, route) for name, (_, label, route, _) in LINKS.items()})
    out = []
    for name, host in system_ipv4_order():
        if name == "lo":
            continue
        label, route = table[name]
        out.append({"displayName": name, "host": host, "interfaceName": name,
                    "isLocallyReachable": name not in UNREACHABLE,
                    "isLoopback": False, "isPrivateIPv4": not host.startswith("100."), "label": label,
                    "routeType": route})
    return out


def expected_advertised():
    keep = [c for c in expected_local() if LINKS.get(c["interfaceName"], (0, 0, 0, True))[3]]
    return sorted(keep, key=lambda c: ROUTE_RANK.get(c["routeType"], 3))


def decode_terminal_qr(text):
    """Reads the QR code printed after "Scan QR to pair:" back into its payload text."""
    rest = text.partition("Scan QR to pair:\n")[2]
    rows = []
    for line in rest.split("\n"):
        if not line:
            break
        cells = [line[i:i + 11] for i in range(0, len(line), 11)]
        assert all(c in (DARK, LIGHT) for c in cells), line[:40]
        rows.append([c == DARK for c in cells])
    scale, border = 4, 8
    size = len(rows)
    width = (size + 2 * border) * scale
    pixels = bytearray(b"\xff" * width * width)
    for y, row in enumerate(rows):
        for x, dark in enumerate(row):
            if dark:
                for dy in range(scale):
                    start = ((y + border) * scale + dy) * width + (x + border) * scale
                    pixels[start:start + scale] = b"\x00" * scale
    folder = tempfile.mkdtemp()
    try:
        image = os.path.join(folder, "qr.pgm")
        with open(image, "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (width, width) + bytes(pixels))
        zbarimg = shutil.which("zbarimg")
        if zbarimg is None:
            raise AssertionError("zbarimg is missing (scripts/setup installs zbar-tools)")
        out = subprocess.run([zbarimg, "--raw", "-q", "--nodbus", "-Sbinary", image],
                             stdout=subprocess.PIPE, check=True)
        return out.stdout.decode("utf-8").rstrip("\n")
    finally:
        shutil.rmtree(folder)


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This namespace's own view of the interfaces (the host's sysfs shows the host's).
        run(["mount", "-t", "sysfs", "sysfs", "/sys"])
        cls.peer = Peer()
        for name, (address, _, _, _) in LINKS.items():
            other = (name[:6] + "p").lower()
            run(["ip", "link", "add", name, "type", "veth", "peer", "name", other])
            run(["ip", "addr", "add", address, "dev", name])
            run(["ip", "link", "set", other, "up"])
            run(["ip", "link", "set", name, "up"])
            if name in UNREACHABLE:
                # Without its local route the address is listed but nothing answers there:
                # a connection attempt only sends unanswered ARP requests on the link.
                run(["ip", "route", "del", "table", "local", "local", address.split("/")[0], "dev", name])
        cls.engine = Engine("--cli")
        cls.engine.wait_for_log("  Network interface: ")
        cls.identity = qvsandbox.engine_identity()
        cls.headers = qvsandbox.identity_headers(cls.identity)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def lease(self, path, client_id):
        r = request("POST", "/api/v1/engine-clients/" + path, {"clientId": client_id})
        self.assertEqual(200, r.status)

    def test_candidates_are_logged_in_system_order(self):
        expected = ["  Network interface: %s [%s] route=%s label=%s status=%s"
                    % (c["host"], c["displayName"], c["routeType"], c["label"],
                       "OK" if c["isLocallyReachable"] else "UNREACHABLE") for c in expected_local()]
        # The engine writes the list line by line: the class began once the first was out.
        self.engine.wait_for_log("  Network interface: ", count=len(expected))
        lines = [l for l in self.engine.lines() if l.startswith("  Network interface: ")]
        self.assertEqual(expected, lines)

    def test_status_reply(self):
        r = request("GET", "/api/v1/status")
        self.assertEqual(200, r.status)
        self.assertEqual("application/json", r.header("Content-Type"))
        doc = r.json()
        self.assertEqual(STATUS_KEYS, list(doc))
        self.assertEqual(indented(doc), r.text)
        self.assertEqual({"app": "Quorvin", "bindAddress": "0.0.0.0", "discoveryService": "_quorvin._tcp",
                          "discoveryUdpPort": 8081, "engineVersion": "1.2.0", "liveMicApiVersion": 1,
                          "liveMicSupported": True, "nearbyDiscovery": True, "pairingAvailable": True,
                          "pairingProtocolVersion": 2, "pairingTokenRequired": True, "pluginManaged": True,
                          "port": 8080, "serverPort": 8080, "version": "1.2.0"},
                         {k: v for k, v in doc.items()
                          if k not in ("desktopId", "desktopName", "engineClientCount", "networkCandidates",
                                       "recordingsPath")})
        self.assertEqual(self.identity["desktopId"], doc["desktopId"])
        self.assertEqual(self.identity["desktopName"], doc["desktopName"])
        self.assertEqual(os.path.join(os.environ["HOME"], "Music", "Quorvin", "Recordings"), doc["recordingsPath"])
        self.assertEqual(expected_advertised(), doc["networkCandidates"])
        for c in doc["networkCandidates"]:
            self.assertEqual(CANDIDATE_KEYS, list(c))

        # A LAN phone gets the same; the lease table is counted.
        self.lease("register", "daw-one")
        self.lease("register", "daw-two")
        try:
            status, text = self.peer.curl("GET", "/api/v1/status")
            self.assertEqual(200, status)
            self.assertEqual(2, json.loads(text)["engineClientCount"])
        finally:
            self.lease("unregister", "daw-one")
            self.lease("unregister", "daw-two")
        self.assertEqual(0, request("GET", "/api/v1/status").json()["engineClientCount"])

    def test_session_validation(self):
        token = self.identity["pairingToken"]
        wrong_case = token.upper() if token.upper() != token else token.lower() + "x"
        unauthorised = [
            {},
            {"X-Quorvin-Desktop-Id": self.identity["desktopId"]},
            {"X-Quorvin-Desktop-Id": self.identity["desktopId"], "X-Quorvin-Pairing-Token": wrong_case},
            {"X-Quorvin-Desktop-Id": self.identity["desktopId"].upper(), "X-Quorvin-Pairing-Token": token},
        ]
        for headers in unauthorised:
            with self.subTest(headers=headers):
                r = request("POST", "/api/v1/session/validate", headers=headers)
                self.assertEqual((401, '{"error":"Invalid or expired pairing token","ok":false}'), (r.status, r.text))

        r = request("POST", "/api/v1/session/validate", headers=self.headers)
        self.assertEqual(409, r.status)
        self.assertEqual('{"error":"Load Quorvin in your DAW","ok":false,"pluginActive":false}', r.text)

        self.lease("register", "validator")
        try:
            lower = {k.lower(): v for k, v in self.headers.items()}  # header names in any case
            status, text = self.peer.curl("POST", "/api/v1/session/validate", "", headers=lower)
            self.assertEqual(200, status)
            doc = json.loads(text)
            self.assertEqual(indented(doc), text)
            self.assertEqual({"desktopId": self.identity["desktopId"], "desktopName": self.identity["desktopName"],
                              "networkCandidates": expected_advertised(), "ok": True, "pluginActive": True,
                              "port": 8080}, doc)
        finally:
            self.lease("unregister", "validator")

    def test_retired_routes(self):
        long_body = {"error": "Automatic DAW insertion is not supported", "fallbackAvailable": True,
                     "notes": "Drag the take from the Quorvin plugin into the DAW timeline.", "ok": False,
                     "status": "retired"}
        short_body = {"error": "Automatic DAW insertion is not supported", "ok": False, "status": "retired"}
        cases = [
            ("POST", "/api/v1/daw/insert", 410, long_body),
            ("GET", "/api/v1/daw/insert/42", 410, short_body),
            ("GET", "/api/v1/daw/insert/a/b", 410, short_body),
            ("GET", "/api/v1/daw/insert/", 410, short_body),
            ("GET", "/api/v1/daw/insert", 404, None),
            ("POST", "/api/v1/daw/insert/42", 404, None),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                r = request(method, path, b"{}" if method == "POST" else None)
                self.assertEqual(status, r.status)
                if body is not None:
                    self.assertEqual(indented(body), r.text)
                    self.assertEqual("application/json", r.header("Content-Type"))

    def test_pairing_payload_route(self):
        r = request("GET", "/api/v1/pairing-payload")
        self.assertEqual(200, r.status)
        doc = r.json()
        self.assertEqual(["desktopId", "desktopName", "ips", "networkCandidates", "port", "qrPayload"], list(doc))
        self.assertEqual(indented(doc), r.text)
        advertised = expected_advertised()
        self.assertEqual(advertised, doc["networkCandidates"])
        self.assertEqual([c["host"] for c in advertised], doc["ips"])
        self.assertEqual(8080, doc["port"])

        payload = json.loads(doc["qrPayload"])
        self.assertEqual(compact(payload), doc["qrPayload"])
        self.assertEqual(["app", "candidates", "createdAt", "desktopId", "desktopName", "pairingToken", "port",
                          "protocolVersion", "type"], list(payload))
        self.assertEqual([{k: v for k, v in c.items() if k != "isLocallyReachable"} for c in advertised],
                         payload["candidates"])
        self.assertEqual(("Quorvin", "desktop_pairing", 1, 8080),
                         (payload["app"], payload["type"], payload["protocolVersion"], payload["port"]))
        self.assertEqual(self.identity["pairingToken"], payload["pairingToken"])
        self.assertRegex(payload["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        status, text = self.peer.curl("GET", "/api/v1/pairing-payload")
        self.assertEqual((403, '{"error":"QR pairing payload is loopback-only","ok":false}'), (status, text))

    def test_listing_after_listing_finds_every_address_reachable(self):
        # Each listing probes every address on the HTTP port in quick succession; none of
        # those connections may be dropped by the listening socket.
        advertised = expected_advertised()
        qr_candidates = [{k: v for k, v in c.items() if k != "isLocallyReachable"} for c in advertised]
        for attempt in range(15):
            with self.subTest(attempt=attempt):
                doc = request("GET", "/api/v1/pairing-payload").json()
                self.assertEqual(advertised, doc["networkCandidates"])
                self.assertEqual(qr_candidates, json.loads(doc["qrPayload"])["candidates"])

    def test_terminal_qr_code_carries_the_payload(self):
        text = decode_terminal_qr(self.engine.output())
        payload = json.loads(text)
        self.assertEqual(compact(payload), text)
        self.assertEqual({"app": "Quorvin", "candidates": [], "desktopId": self.identity["desktopId"],
                          "desktopName": self.identity["desktopName"], "pairingToken": self.identity["pairingToken"],
                          "port": 8080, "protocolVersion": 1, "type": "desktop_pairing"},
                         {k: v for k, v in payload.items() if k != "createdAt"})
        # Printed before the server listens: no address answered yet, so none is advertised.
        self.assertRegex(payload["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
