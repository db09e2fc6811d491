"""Links of containers, virtual machines, bridges and tunnels carry private addresses that the
engine answers on, but a phone cannot reach it there: they are listed in the log, never
advertised in the QR payload or the status."""

import qvsandbox

qvsandbox.enter()

import json
import unittest

from qvsandbox import Engine, Peer, request, run

VIRTUAL = [
    ("docker0", "172.17.0.1/16"),
    ("virbr0", "192.168.122.1/24"),
    ("br-5f2a9c01d3e4", "172.18.0.1/16"),
    ("vethc0ffee", "10.200.0.1/24"),
    ("vboxnet0", "192.168.56.1/24"),
    ("vmnet8", "192.168.200.1/24"),
    ("tun0", "10.8.0.1/24"),
    ("tap1", "10.9.0.1/24"),
    ("wg0", "10.10.0.1/24"),
    ("lxcbr0", "10.0.3.1/24"),
    ("podman0", "10.88.0.1/16"),
]


class VirtualInterfaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        for i, (name, address) in enumerate(VIRTUAL):
            # A veth pair in the engine's own namespace, both ends up, named as the real thing.
            run(["ip", "link", "add", name, "type", "veth", "peer", "name", "qvx%d" % i])
            run(["ip", "addr", "add", address, "dev", name])
            run(["ip", "link", "set", name, "up"])
            run(["ip", "link", "set", "qvx%d" % i, "up"])
        cls.engine = Engine("--cli")

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        for name, _ in VIRTUAL:
            run(["ip", "link", "del", name], check=False)
        cls.peer.close()

    def test_only_the_lan_is_advertised(self):
        payload = request("GET", "/api/v1/pairing-payload").json()
        qr = json.loads(payload["qrPayload"])
        self.assertEqual([Peer.LAN_ADDR], [c["host"] for c in qr["candidates"]])
        self.assertEqual([Peer.LAN_ADDR], payload["ips"])
        self.assertEqual([Peer.LAN_ADDR], [c["host"] for c in payload["networkCandidates"]])
        status = request("GET", "/api/v1/status").json()
        self.assertEqual([Peer.LAN_ADDR], [c["host"] for c in status["networkCandidates"]])

    def test_virtual_links_are_still_listed_and_reachable(self):
        # They are left out by their kind, not because the engine cannot be reached there.
        self.engine.wait_for_log("  Network interface: " + Peer.LAN_ADDR)
        for name, address in VIRTUAL:
            host = address.split("/")[0]
            line = "  Network interface: %s [%s] route=unknown label=Network status=OK" % (host, name)
            # The engine writes its list line by line, the LAN's first.
            self.engine.wait_for_log(line)
            self.assertIn(line, self.engine.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
