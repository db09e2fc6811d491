"""The editor's Live Mic page end to end: the real engine in the sandbox, a stand-in phone in
the peer namespace sending QVLP, and the in-process editor test program (under its own Xvfb)
whose plug-in reads the real ring. The program drives the phone through two FIFOs: it
writes one command per line and waits for the answer line."""

import qvsandbox

qvsandbox.enter()

import math
import os
import tempfile
import threading
import time
import unittest

import gtestrun
from qvlive import Phone, int16_payload, qvlp_v2, register_lease
from qvsandbox import Engine, Peer, request

FRAME = 960


def e2e_binary():
    return os.path.join(qvsandbox.build_dir(), "tests", "plugin", "editor", "plugin_editor_livemic_e2e")


class StandInPhone:
    """A phone that starts Live Mic sessions and sends 20 ms packets of a 1 kHz sine at half
    scale, or silence, until told to pause or stop. It also renews a lease and posts the
    phone's heartbeat every 2 s, as the app does."""

    def __init__(self, peer):
        self.phone = Phone(peer)
        self.mode = "idle"
        self.seq = 0
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty"
        cmd = words[0]
        if cmd == "start":
            status, text = self.phone.start()
            if status != 200:
                return "error start %d %s" % (status, text)
            with self.lock:
                self.seq = 0
                self.mode = "starting"
            return "ok"
        if cmd in ("sine", "silence", "pause"):
            with self.lock:
                self.mode = cmd
            return "ok"
        if cmd == "stop":
            with self.lock:
                self.mode = "idle"
            status, text = self.phone.stop()
            return "ok" if status == 200 else "error stop %d %s" % (status, text)
        return "error unknown " + cmd

    def _payload(self, seq, mode):
        if mode == "sine":
            base = seq * FRAME
            return int16_payload([int(16384 * math.sin(2 * math.pi * 1000 * (base + i) / 48000)) for i in range(FRAME)])
        return int16_payload([0] * FRAME)

    def _run(self):
        last_heartbeat = 0.0
        due = time.monotonic()
        while self.running:
            with self.lock:
                mode = self.mode
                seq = self.seq
                if mode in ("sine", "silence"):
                    self.seq += 1
            if mode in ("sine", "silence"):
                self.phone.send(qvlp_v2(self.phone.token, seq, self._payload(seq, mode), self.phone.generation))
            now = time.monotonic()
            if now - last_heartbeat >= 2.0:
                register_lease("driver")
                if mode in ("sine", "silence", "starting"):
                    self.phone.heartbeat()
                last_heartbeat = now
            due += 0.02
            time.sleep(max(0.0, due - time.monotonic()))

    def close(self):
        self.running = False
        self.thread.join()
        self.phone.close()


class Control(threading.Thread):
    """Answers the test program's phone commands from the FIFOs in folder."""

    def __init__(self, folder, phone):
        super().__init__(daemon=True)
        self.folder = folder
        self.phone = phone
        self.commands = []

    def run(self):
        with open(os.path.join(self.folder, "cmd"), "r") as cmd, open(os.path.join(self.folder, "ack"), "w") as ack:
            for line in cmd:
                line = line.strip()
                self.commands.append(line)
                try:
                    answer = self.phone.command(line)
                except Exception as e:  # the program sees the failure and reports it
                    answer = "error %r" % e
                ack.write(answer + "\n")
                ack.flush()


def run_program(case, test_filter, phone=None):
    """Runs the in-process test program on test_filter, answering its phone commands; every
    test the filter selects must run and pass (a skip is a failure)."""
    folder = tempfile.mkdtemp(prefix="phone-")
    os.mkfifo(os.path.join(folder, "cmd"))
    os.mkfifo(os.path.join(folder, "ack"))
    env = dict(os.environ, QV_PHONE_CONTROL=folder)
    control = None
    if phone is not None:
        control = Control(folder, phone)
        control.start()
    out = gtestrun.assert_passed(case, [e2e_binary(), "--gtest_filter=" + test_filter], env)
    if control is not None:
        control.join(5)
    return out


class StopRequest(unittest.TestCase):
    """Against the program's own recording server: no engine may listen on port 8080."""

    def test_exact_body_on_each_press(self):
        run_program(self, "LiveMicStopRequest.*:LiveMicStatusPoll.*")


class WithEngineAndPhone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()
        cls.engine = Engine("--cli")
        cls.engine.wait_for_log("Shared memory initialized: ")
        cls.phone = StandInPhone(cls.peer)

    @classmethod
    def tearDownClass(cls):
        cls.phone.close()
        cls.engine.stop()
        cls.peer.close()

    def setUp(self):
        self.assertEqual(200, register_lease("driver").status)

    def test_page_follows_a_real_stream(self):
        run_program(self, "LiveMicEndToEnd.PageFollowsARealStream", self.phone)

    # Pictures are made on request (scripts/screenshots names the folder), so without a folder
    # the case is not there at all rather than skipped.
    if os.environ.get("QV_SCREENSHOT_DIR"):
        def test_screenshots(self):
            """The page's pictures while the phone streams, into QV_SCREENSHOT_DIR."""
            run_program(self, "*Screenshots*", self.phone)

    def test_stop_ends_the_stream(self):
        run_program(self, "LiveMicEndToEnd.StopEndsTheStream", self.phone)
        status = request("GET", "/api/v1/live/status").json()
        self.assertEqual(("stopped", "plugin", "user_stop"), (status["state"], status["stoppedBy"], status["stopReason"]))


if __name__ == "__main__":
    import sys

    # --only=WORD (as scripts/screenshots passes it): only the pictures.
    if any(a.startswith("--only=") for a in sys.argv[1:]):
        sys.argv = [a for a in sys.argv if not a.startswith("--only=")] + ["WithEngineAndPhone.test_screenshots"]
    unittest.main()
