"""The engine binary's command line, modes, single instance, signals and identity file."""

import qvsandbox

qvsandbox.enter()

import json
import os
import re
import signal
import socket
import stat
import time
import unittest

from qvsandbox import Engine

ESC = "\x1b"
DARK = ESC + "[40m  " + ESC + "[0m"
LIGHT = ESC + "[47m  " + ESC + "[0m"


def without_receiver_lines(out):
    """The output without the Live Mic receiver's own lines, which it writes while the server
    is built, before anything else."""
    lines = out.split("\n")
    while lines and lines[0].startswith("[LiveMicReceiver] "):
        lines.pop(0)
    return "\n".join(lines)


def config_path():
    return os.path.join(os.environ["HOME"], ".quorvin", "config.json")


class CommandLine(unittest.TestCase):
    def test_switches_select_mode_and_bluetooth_line(self):
        # (arguments, terminal mode expected, start-up line suffix)
        cases = [
            ([], False, "Enabled"),
            (["--cli"], True, "Enabled"),
            (["--cli", "--disable-bluetooth"], True, "Disabled"),
            (["--disable-bluetooth", "--cli", "--cli"], True, "Disabled"),
            (["--plugin-managed", "--disable-bluetooth"], False, "Disabled"),
            (["--CLI"], False, "Enabled"),
            (["-cli"], False, "Enabled"),
            (["--cli=1"], False, "Enabled"),
            # The framework quotes an argument holding a space: '"x' and '--cli"' are no switch.
            (["x --cli"], False, "Enabled"),
            (["a", "", "--cli"], True, "Enabled"),
        ]
        for args, terminal, bluetooth in cases:
            with self.subTest(args=args):
                with Engine(*args) as engine:
                    out = without_receiver_lines(engine.output())
                    self.assertIn("Quorvin Server Started. HTTP Port: 8080. Bluetooth: " + bluetooth, out)
                    self.assertEqual(terminal, out.startswith("Starting Quorvin Engine CLI Mode...\n"), out[:200])
                    self.assertEqual(terminal, "Scan QR to pair:" in out)

    def test_terminal_mode_prints_qr_code_cell_by_cell(self):
        with Engine("--cli") as engine:
            out = without_receiver_lines(engine.output())
        head, _, rest = out.partition("Scan QR to pair:\n")
        self.assertEqual("Starting Quorvin Engine CLI Mode...\n", head)
        rows = []
        for line in rest.split("\n"):
            if not line:
                break
            rows.append(line)
        after = rest[sum(len(r) + 1 for r in rows):]
        self.assertTrue(after.startswith("\n"), "one empty line follows the code")
        width = len(rows)
        self.assertGreaterEqual(width, 21 + 4)
        for row in rows:
            self.assertEqual(width * 11, len(row.encode()))
            cells = [row[i:i + 11] for i in range(0, len(row), 11)]
            self.assertTrue(all(c in (DARK, LIGHT) for c in cells))
        # Two light modules of quiet zone on every side.
        for y in (0, 1, width - 2, width - 1):
            self.assertEqual(LIGHT * width, rows[y])
        for row in rows:
            self.assertEqual(LIGHT * 2, row[:22])
            self.assertEqual(LIGHT * 2, row[-22:])
        # The finder pattern's top-left corner is dark.
        self.assertEqual(DARK, rows[2][22:33])

    def test_log_lines_follow_the_qr_code_in_terminal_mode(self):
        with Engine("--cli") as engine:
            out = engine.output()
        qr_end = out.index("\n\n")
        for line in ("HTTP receiver listening on 0.0.0.0:8080", "Status: Listening on all interfaces (0.0.0.0)",
                     "[Live Mic] Registered routes: GET /api/v1/live/status, POST /api/v1/live/ping, "
                     "POST /api/v1/live/start-session, POST /api/v1/live/stop-session"):
            self.assertIn(line + "\n", out[qr_end:])


class Lifecycle(unittest.TestCase):
    def test_signals_end_terminal_mode_promptly(self):
        # Promptly: without waiting out the lifecycle thread's pass, made longer than the wait.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                engine = Engine("--cli", env={"QUORVIN_TEST_TIMINGS": "lifecyclePass=600000"})
                engine.signal(sig)
                self.assertEqual(0, engine.wait(60))
                self.assertIn("Quorvin Server Stopped.", engine.output())
                engine.stop()

    def test_sigterm_is_a_quit_request_in_helper_mode(self):
        engine = Engine()
        engine.signal(signal.SIGTERM)
        self.assertEqual(0, engine.wait(5))
        self.assertIn("Quorvin Server Stopped.", engine.output())
        engine.stop()

    def test_second_launch_leaves_the_first_untouched(self):
        with Engine("--cli") as first:
            second = Engine("--cli", "--disable-bluetooth", wait_http=False)
            self.assertEqual(0, second.wait(10))
            self.assertNotIn("Quorvin Server", second.output())
            second.stop()
            self.assertIsNone(first.proc.poll())
            self.assertEqual(404, qvsandbox.request("GET", "/no-such-route").status)

    def test_failed_bind(self):
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", 8080))
        blocker.listen()
        try:
            # Helper mode quits at once, without waiting out the bind deadline (made longer
            # than the wait).
            helper = Engine(wait_http=False, env={"QUORVIN_TEST_TIMINGS": "httpBindWait=600000"})
            self.assertEqual(0, helper.wait(60))
            out = helper.output()
            helper.stop()
            self.assertIn("Quorvin Server could not bind HTTP port 8080.", out)
            self.assertNotIn("Quorvin Server Started.", out)
            self.assertNotIn("Quorvin Server Stopped.", out)

            # Terminal mode keeps sleeping after the QR code and the failure line.
            cli = Engine("--cli", wait_http=False)
            cli.wait_for_log("Quorvin Server could not bind HTTP port 8080.")
            time.sleep(0.3)
            self.assertIsNone(cli.proc.poll())
            out = cli.output()
            self.assertLess(out.index("Scan QR to pair:"), out.index("could not bind"))
            self.assertNotIn("Quorvin Server Started.", out)
            cli.stop()
        finally:
            blocker.close()


class TestTimings(unittest.TestCase):
    """The test hook that shortens the engine's time rules: only well-formed entries count."""

    def test_hook_entries(self):
        cases = [
            (None, None, 8000),
            ("", None, 8000),
            ("leaseTtl=1200", "leaseTtl=1200", 1200),
            ("leaseTtl=abc,idleLimit=0,=5,startGrace=3600001,lifecyclePass=-1,nonsense,leaseTtl=",
             None, 8000),
            ("leaseTtl=900,leaseTtl=3600000", "leaseTtl=900, leaseTtl=3600000", 3600000),
            ("idleLimit=2500, leaseTtl=700", "idleLimit=2500", 8000),
        ]
        for text, shown, ttl in cases:
            with self.subTest(text=text):
                with Engine("--cli", env={"QUORVIN_TEST_TIMINGS": text}) as engine:
                    reply = qvsandbox.request("POST", "/api/v1/engine-clients/register", {"clientId": "x"})
                    self.assertEqual(ttl, reply.json()["leaseTtlMs"])
                    lines = [line for line in engine.lines() if line.startswith("Test timings in effect: ")]
                    self.assertEqual([] if shown is None else ["Test timings in effect: " + shown], lines)


class Identity(unittest.TestCase):
    UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

    def read(self):
        with open(config_path(), "rb") as f:
            return f.read().decode()

    def setUp(self):
        path = config_path()
        if os.path.exists(path):
            os.remove(path)

    def test_new_identity_file_is_private_and_exact(self):
        with Engine():
            pass
        text = self.read()
        self.assertFalse(text.endswith("\n"))
        doc = json.loads(text)
        self.assertEqual(["createdAt", "desktopId", "desktopName", "pairingToken"], list(doc))
        self.assertEqual(json.dumps(doc, indent=4, ensure_ascii=False), text)
        self.assertRegex(doc["desktopId"], self.UUID)
        self.assertRegex(doc["pairingToken"], r"^[0-9a-f]{32}$")
        self.assertRegex(doc["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(socket.gethostname(), doc["desktopName"])
        folder = os.path.dirname(config_path())
        self.assertEqual(0o700, stat.S_IMODE(os.stat(folder).st_mode))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(config_path()).st_mode))
        self.assertEqual(["config.json"], os.listdir(folder), "no temporary file is left behind")

        with Engine():
            pass
        self.assertEqual(text, self.read(), "a valid identity survives a restart unchanged")

    def test_partial_and_invalid_files(self):
        keep_id = "0b7c5a52-6f1e-4c3a-9d2e-3f4a5b6c7d8e"
        cases = [
            ('{"desktopId": "%s"}' % keep_id, False, keep_id),
            ('{"desktopId": "%s", "extra": 1}' % keep_id, False, keep_id),
            ("[1, 2]", True, None),
            ("{not json", True, None),
            ('{"desktopId": "%s", "desktopName": 7}' % keep_id, True, None),
        ]
        for content, fails, expected_id in cases:
            with self.subTest(content=content):
                os.makedirs(os.path.dirname(config_path()), exist_ok=True)
                with open(config_path(), "w") as f:
                    f.write(content)
                os.chmod(config_path(), 0o644)
                with Engine() as engine:
                    out = engine.output()
                doc = json.loads(self.read())
                self.assertEqual(["createdAt", "desktopId", "desktopName", "pairingToken"], list(doc))
                self.assertEqual(fails, out.count("[Config] Failed to parse identity config: ") == 1, out)
                if expected_id:
                    self.assertEqual(expected_id, doc["desktopId"])
                else:
                    self.assertNotEqual(keep_id, doc["desktopId"])
                self.assertEqual(0o600, stat.S_IMODE(os.stat(config_path()).st_mode))

    def test_symlinked_config_is_replaced_not_followed(self):
        folder = os.path.dirname(config_path())
        os.makedirs(folder, exist_ok=True)
        victim = os.path.join(os.environ["HOME"], "victim.txt")
        with open(victim, "w") as f:
            f.write("keep me")
        os.symlink(victim, config_path())
        with Engine():
            pass
        with open(victim) as f:
            self.assertEqual("keep me", f.read())
        self.assertFalse(os.path.islink(config_path()))

    def test_home_unset_uses_working_directory(self):
        work = os.path.join(os.environ["HOME"], "work")
        os.makedirs(work)
        engine = Engine(env={"HOME": None}, wait_http=False)
        engine.proc.kill()
        engine.proc.wait()
        engine.stop()
        # The engine ran with HOME's folder as working directory; run it again from work/.
        import subprocess
        log = open(os.path.join(work, "log.txt"), "wb")
        env = dict(os.environ)
        env.pop("HOME")
        proc = subprocess.Popen([qvsandbox.engine_binary()], cwd=work, env=env, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not os.path.exists(os.path.join(work, ".quorvin", "config.json")):
            time.sleep(0.05)
        time.sleep(0.3)
        proc.terminate()
        proc.wait(10)
        log.close()
        self.assertTrue(os.path.isdir(os.path.join(work, "Recordings")))
        self.assertTrue(os.path.isfile(os.path.join(work, ".quorvin", "config.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
