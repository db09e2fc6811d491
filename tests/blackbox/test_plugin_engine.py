"""The plug-in brings up, leases and lets go of the engine: our VST3 host loads the real bundle
(with the real engine inside it) in the sandbox, where port 8080 and the engine's
single-instance lock are the test's own.

Each test copies the bundle into the sandbox's home (~/.vst3, as a user installs it, or another
folder), so the engine is found beside the module wherever it was loaded from."""

import qvsandbox

qvsandbox.enter()

import ctypes
import json
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import foreignhost

from qvsandbox import build_dir, proc_stat_field, request, wait_until

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

HOST = os.environ.get("QV_LIFECYCLE_HOST", os.path.join(build_dir(), "tests", "host", "plugin_lifecycle_host"))
EXIT_HOST = os.path.join(build_dir(), "tests", "host", "plugin_exit_host")
BUNDLE = os.path.join(build_dir(), "plugin", "VST3", "Quorvin.vst3")
HELPER_EXE = os.path.join("Contents", "Helpers", "Quorvin Engine.app", "Contents", "MacOS", "Quorvin Engine")

CONNECTED = "Quorvin engine: Engine Connected"
LOST = "Quorvin engine: Starting Engine... - Engine connection was lost; reconnecting."
LAUNCHED = "Quorvin engine launch: Bundled helper opened through LaunchServices (pid "
PORT_TAKEN = "Quorvin engine: Engine Unavailable - Port 8080 is used by another app. Quit that app, then retry."
MISSING = ("Quorvin engine launch: Helper bundle is missing (%s not found) - Copy the complete Quorvin plugin bundle, "
           "including its Contents/Helpers folder.")
# The engine's lease lifetime: a heartbeat gap must stay below it, or the lease lapses.
LEASE_TTL = 8.0
# The plug-in's lifecycle rules shortened through the test hook, for the tests that repeat
# them; each rule keeps a test of its own at the real durations.
FAST_LIFECYCLE = "pluginHeartbeat=300,pluginHeartbeatRetry=100,pluginPass=50"


def copy_bundle(folder, helpers=True):
    """A copy of the built bundle at <folder>/Quorvin.vst3, optionally without Contents/Helpers."""
    target = os.path.join(folder, "Quorvin.vst3")
    ignore = None if helpers else (lambda where, names: ["Helpers"] if where.endswith("Contents") else [])
    shutil.copytree(BUNDLE, target, symlinks=True, ignore=ignore)
    return target


def engines(executable):
    """Processes of this network namespace running that engine executable."""
    own = os.readlink("/proc/thread-self/ns/net")
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % name) != own:
                continue
            if os.readlink("/proc/%s/exe" % name) == executable and proc_state(int(name)) != "Z":
                found.append(int(name))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        return proc_state(pid) != "Z"
    except OSError:
        return False


def proc_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return text[text.rindex(")") + 2]


def client_count():
    try:
        return request("GET", "/api/v1/status", timeout=2).json()["engineClientCount"]
    except (OSError, ValueError):
        return None


class Host:
    """One DAW process: our host program, driven line by line."""

    def __init__(self, env=None, command=None):
        environment = dict(os.environ)
        environment.update(env or {})
        self.proc = subprocess.Popen(command or [HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=environment)
        self.replies = queue.Queue()
        self.log = []  # (monotonic time, line) of the plug-in's log
        self.lock = threading.Lock()
        threading.Thread(target=self._read_replies, daemon=True).start()
        threading.Thread(target=self._read_log, daemon=True).start()

    def _read_replies(self):
        for line in self.proc.stdout:
            self.replies.put(line.rstrip("\n"))
        self.replies.put(None)

    def _read_log(self):
        for line in self.proc.stderr:
            with self.lock:
                self.log.append((time.monotonic(), line.rstrip("\n")))

    def send(self, command, timeout=30):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=timeout)
        if reply is None or reply.startswith("error"):
            raise AssertionError("%r: %r\n%s" % (command, reply, self.log_text()))
        return reply

    def load(self, bundle):
        return int(self.send("load " + bundle).split()[1])

    def lines(self, since=0.0):
        with self.lock:
            return [(t, line) for t, line in self.log if t >= since]

    def log_text(self):
        return "\n".join(line for _, line in self.lines())

    def wait_log(self, text, timeout=30, since=0.0, prefix=False):
        """The time and line of the first log line (after since) that is text or starts with it."""
        def found():
            for t, line in self.lines(since):
                if line == text or (prefix and line.startswith(text)):
                    return t, line
            return None
        try:
            return wait_until(found, timeout, repr(text))
        except AssertionError:
            raise AssertionError("no %r in the plug-in's log:\n%s" % (text, self.log_text()))

    def launched_pid(self, since=0.0, timeout=30):
        t, line = self.wait_log(LAUNCHED, timeout, since, prefix=True)
        return t, int(line[len(LAUNCHED):].rstrip(")"))

    def quit(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.quit(10)
            except (subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class StandIn:
    """Something on port 8080 that answers like the engine (or like another app), records every
    request and can hang: accept connections and answer with a trickle that never ends (a byte
    every 0.1 s, so no read time-out of the plug-in ever fires), until the plug-in closes them.
    A held connection the plug-in closes is counted in closed_by_peer as soon as its end
    arrives; open_held() looks at the held connections themselves."""

    def __init__(self, app="Quorvin"):
        self.app = app
        self.hung = False
        self.requests = []  # (monotonic time, method, path, body)
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 8080))
        self.sock.listen(64)
        self.held = []
        self.trickling = 0  # connections being trickled to
        self.closed_by_peer = 0  # of those, the ones the plug-in closed while we still trickled
        self.closed = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split()[:2]
        length = 0
        for line in lines[1:]:
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        with self.lock:
            self.requests.append((time.monotonic(), method, path, body.decode("utf-8", "replace")))
            hung = self.hung
            if hung:
                self.held.append(conn)
                self.trickling += 1
        if hung:
            self._trickle(conn)
            return
        if path == "/api/v1/status":
            text = json.dumps({"app": self.app, "ok": True})
        else:
            text = json.dumps({"clientCount": 1, "ok": True})
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
        conn.sendall((reply % (len(text), text)).encode())
        conn.close()

    def _trickle(self, conn):
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            while not self.closed:
                # The plug-in's end of the connection wakes this wait at once.
                readable, _, _ = select.select([conn], [], [], 0.1)
                if readable and not conn.recv(65536):
                    raise ConnectionResetError("closed by the plug-in")
                conn.sendall(b"x")
        except (OSError, ValueError):
            with self.lock:
                if not self.closed:
                    self.closed_by_peer += 1

    def open_held(self):
        """How many held connections the plug-in has not closed, read from the sockets now: a
        close the plug-in made before this call has arrived by then (loopback)."""
        count = 0
        with self.lock:
            held = list(self.held)
        for conn in held:
            try:
                if conn.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    continue  # the plug-in's end
            except BlockingIOError:
                pass  # nothing to read: still open
            except OSError:
                continue  # reset by the plug-in
            count += 1
        return count

    def of(self, path):
        with self.lock:
            return [r for r in self.requests if r[2] == path]

    def close(self):
        # shutdown wakes the thread blocked in accept, which otherwise keeps the port bound.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self.lock:
            self.closed = True
            for conn in self.held:
                try:
                    conn.close()
                except OSError:
                    pass


class XServer:
    """An X server of the test's own (Xvfb), for hosts that open the editor."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                      "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        # Xvfb writes the display number it chose, then a newline, once it accepts clients.
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read], [], [], 30)
            chunk = os.read(read, 16) if ready else b""
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.strip().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class FreshNetwork:
    """A network namespace of its own for one test, entered by this thread: the host, the engine
    it launches and every socket the test makes live there, so nothing of an earlier test (a
    port still in TIME-WAIT, a lingering engine) reaches the next."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "100000"], stdin=subprocess.DEVNULL)
        own = os.readlink("/proc/thread-self/ns/net")
        wait_until(lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != own, 10, "a fresh namespace")
        self.previous = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/proc/%d/ns/net" % self.holder.pid, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    def close(self):
        if _libc.setns(self.previous, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(self.previous)
        self.holder.kill()
        self.holder.wait()


class EngineLifecycle(unittest.TestCase):
    def setUp(self):
        self.network = FreshNetwork()
        self.addCleanup(self.network.close)
        self.home = os.environ["HOME"]
        self.folder = os.path.join(self.home, ".vst3")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.hosts = []
        self.stand_ins = []
        self.started_engines = set()

    def tearDown(self):
        for host in self.hosts:
            host.close()
        for stand_in in self.stand_ins:
            stand_in.close()
        # Engines the plug-in launched outlive the host; end the ones of this test by pid.
        for pid in self.started_engines:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        wait_until(lambda: not [p for p in self.started_engines if alive(p)], 10, "the engines to end")
        shutil.rmtree(self.folder, ignore_errors=True)

    def host(self, env=None):
        host = Host(env)
        self.hosts.append(host)
        return host

    def stand_in(self, **kw):
        stand_in = StandIn(**kw)
        self.stand_ins.append(stand_in)
        return stand_in

    def launched(self, host, since=0.0):
        t, pid = host.launched_pid(since)
        self.started_engines.add(pid)
        return t, pid

    def test_launch_lease_share_and_release(self):
        bundle = copy_bundle(self.folder)
        exe = os.path.join(bundle, HELPER_EXE)
        host = self.host()
        marker = os.path.join(self.home, "marker")
        host.send("marker " + marker)
        first = host.load(bundle)
        second = host.load(bundle)
        self.assertEqual([], engines(exe))

        prepared = time.monotonic()
        host.send("prepare %d" % first)
        _, helper_line = host.wait_log("Quorvin engine helper: ", prefix=True)
        self.assertEqual("Quorvin engine helper: " + os.path.join(bundle, "Contents", "Helpers", "Quorvin Engine.app"),
                         helper_line)
        launched_at, pid = self.launched(host)
        connected_at, _ = host.wait_log(CONNECTED)
        # The engine is wanted 1.5 s after the first prepareToPlay.
        self.assertGreaterEqual(launched_at - prepared, 1.4)
        self.assertLess(launched_at, connected_at)
        print("\n  launch %.2fs after prepare, connected %.2fs after launch" %
              (launched_at - prepared, connected_at - launched_at))

        # The engine runs detached from the copy inside the bundle, with the helper switches.
        self.assertEqual([pid], engines(exe))
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual([exe.encode(), b"--plugin-managed", b"--disable-bluetooth"], f.read().split(b"\0")[:-1])
        self.assertEqual(str(pid), proc_stat_field(pid, 6))  # leads a session of its own
        fds = {}
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                fds[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                pass
        self.assertEqual(["/dev/null"] * 3, [fds.get(i) for i in range(3)])
        self.assertNotIn(marker, fds.values())
        self.assertEqual(1, client_count())

        # A second instance of the same process shares the lease; heartbeats keep it past its
        # 8 s lifetime.
        host.send("prepare %d" % second)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            self.assertEqual(1, client_count())
            time.sleep(0.5)
        self.assertEqual([pid], engines(exe))
        self.assertEqual([CONNECTED], [l for _, l in host.lines() if l.startswith("Quorvin engine: ")][-1:])

        # One instance goes: still leased. The last goes: the lease is given back at once, and
        # the helper-mode engine quits by itself after its idle time.
        host.send("destroy %d" % first)
        self.assertEqual(1, client_count())
        gone = time.monotonic()
        host.send("destroy %d" % second)
        host.wait_log("Quorvin engine: Stopping Engine...", since=gone)
        host.wait_log("Quorvin engine: Not requested", since=gone)
        self.assertEqual(0, client_count())
        wait_until(lambda: not engines(exe), 30, "the engine to quit by itself")
        print("  engine quit %.1fs after the last instance went" % (time.monotonic() - gone))
        # The plug-in reaps it within a pass: no zombie of ours is left.
        wait_until(lambda: host.send("children") == "children", 5, "the ended engine to be reaped")

    def test_second_daw_process_shares_the_engine(self):
        bundle = copy_bundle(self.folder)
        exe = os.path.join(bundle, HELPER_EXE)
        a, b = self.host(), self.host()
        a.send("prepare %d" % a.load(bundle))
        _, pid = self.launched(a)
        a.wait_log(CONNECTED)
        b.send("prepare %d" % b.load(bundle))
        b.wait_log(CONNECTED)
        self.assertFalse([l for _, l in b.lines() if l.startswith("Quorvin engine launch:")])
        self.assertEqual(2, client_count())
        self.assertEqual([pid], engines(exe))
        a.quit()
        self.assertEqual(1, client_count())
        self.assertEqual([pid], engines(exe))

    def test_killed_engine_is_relaunched(self):
        folder = os.path.join(self.home, "Some Other Folder")
        os.makedirs(folder, exist_ok=True)
        try:
            bundle = copy_bundle(folder)
            exe = os.path.join(bundle, HELPER_EXE)
            host = self.host()
            host.send("prepare %d" % host.load(bundle))
            _, pid = self.launched(host)
            host.wait_log(CONNECTED)
            killed = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            host.wait_log(LOST, since=killed)
            _, again = self.launched(host, since=killed)
            self.assertNotEqual(pid, again)
            host.wait_log(CONNECTED, since=killed)
            self.assertEqual([again], engines(exe))
            self.assertEqual(1, client_count())
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_another_app_on_the_port(self):
        stand_in = self.stand_in(app="quorvin")
        bundle = copy_bundle(self.folder)
        host = self.host()
        host.send("prepare %d" % host.load(bundle))
        self.launched(host)
        host.wait_log(PORT_TAKEN, timeout=30)
        self.assertEqual(10, len(stand_in.of("/api/v1/status")))
        self.assertEqual([], stand_in.of("/api/v1/engine-clients/register"))

    def test_bundle_without_its_helpers_folder(self):
        bundle = copy_bundle(self.folder, helpers=False)
        host = self.host()
        host.send("prepare %d" % host.load(bundle))
        host.wait_log(MISSING % os.path.join(bundle, HELPER_EXE))
        self.assertFalse([l for _, l in host.lines() if l.startswith(LAUNCHED)])

    def test_lease_requests_heartbeats_and_one_unregister(self):
        stand_in = self.stand_in()
        bundle = copy_bundle(self.folder)
        host = self.host()
        instances = [host.load(bundle), host.load(bundle)]
        for i in instances:
            host.send("prepare %d" % i)
        host.wait_log(CONNECTED)
        wait_until(lambda: len(stand_in.of("/api/v1/engine-clients/heartbeat")) >= 4, 20, "four heartbeats")
        self.assertFalse([l for _, l in host.lines() if l.startswith("Quorvin engine launch:")])

        registers = stand_in.of("/api/v1/engine-clients/register")
        self.assertEqual(1, len(registers))
        body = registers[0][3]
        doc = json.loads(body)
        self.assertEqual(["clientId", "hostName", "pluginVersion", "processId"], list(doc))
        self.assertEqual(json.dumps(doc, separators=(",", ":")), body)  # compact, keys sorted
        self.assertRegex(doc["clientId"], "^[0-9a-f]{32}$")
        name = socket.gethostname()
        cut = name.lower().rfind(".local")
        self.assertEqual(name if cut < 0 else name[:cut], doc["hostName"])
        self.assertEqual("1.2.0", doc["pluginVersion"])
        self.assertEqual(host.proc.pid, doc["processId"])

        beats = [r[0] for r in stand_in.of("/api/v1/engine-clients/heartbeat")]
        gaps = [round(b - a, 2) for a, b in zip([registers[0][0]] + beats, beats)]
        print("\n  heartbeat gaps: %s" % gaps)
        # Never hurried, and never so late that the lease would lapse.
        for gap in gaps:
            self.assertGreater(gap, 1.7)
            self.assertLess(gap, LEASE_TTL)
        for r in stand_in.of("/api/v1/engine-clients/heartbeat"):
            self.assertEqual(body, r[3])

        for i in instances:
            host.send("destroy %d" % i)
        host.wait_log("Quorvin engine: Not requested")
        settled = time.monotonic()
        wait_until(lambda: time.monotonic() - settled > 1.0, 5, "a second of quiet")
        unregisters = stand_in.of("/api/v1/engine-clients/unregister")
        self.assertEqual(1, len(unregisters))
        self.assertEqual(body, unregisters[0][3])

    def test_hung_engine_never_holds_up_unloading(self):
        stand_in = self.stand_in()
        bundle = copy_bundle(self.folder)
        host = self.host()
        index = host.load(bundle)
        host.send("prepare %d" % index)
        host.wait_log(CONNECTED)
        # The engine hangs, trickling a reply that never ends into every connection; the next
        # heartbeat is held by it, beyond every step's time-out of the plug-in (each request
        # ends at its whole bound, 1.2 s, or when the plug-in stops).
        with stand_in.lock:
            stand_in.hung = True
        held = len(stand_in.of("/api/v1/engine-clients/heartbeat"))
        wait_until(lambda: len(stand_in.of("/api/v1/engine-clients/heartbeat")) > held, 10, "a held heartbeat")
        destroyed = host.send("destroy %d" % index)
        # Destroying the last instance returned while the heartbeat is still held: it did not
        # wait for the request, nor end it to get back (whatever time either would take).
        with stand_in.lock:
            trickling = stand_in.trickling
            self.assertEqual(0, stand_in.closed_by_peer)
        self.assertGreaterEqual(trickling, 1)
        self.assertEqual(trickling, stand_in.open_held())
        print("\n  destroy took %s ms" % destroyed.split()[2])
        # The plug-in gives the lease back with one unregister, which the engine holds too:
        # it is given up after its bound, the stand-in sees the plug-in close every held
        # request, and the process exits normally within a second or so.
        asked = time.monotonic()
        host.quit(timeout=None)
        took = time.monotonic() - asked
        print("  quit took %.0f ms" % (1000 * took))
        self.assertEqual(0, host.proc.returncode)
        self.assertLess(took, 3.0)  # generous: a loaded machine (the bounds add up to 1.2 s)
        self.assertEqual(1, len(stand_in.of("/api/v1/engine-clients/unregister")))
        wait_until(lambda: stand_in.closed_by_peer == stand_in.trickling, 10, "the held requests to be closed")
        self.assertEqual(0, stand_in.open_held())

    def test_exit_with_the_plugin_loaded_never_waits(self):
        # Hosts that quit by exit() with the plug-in loaded, its editor open or closed: the
        # exit handlers stop the engine manager, whose last unregister is bounded; the process
        # is gone within a second every time, and the engine hears the lease given back (or,
        # had the unregister not arrived in time, lets it expire). Another host holds a lease
        # throughout, so one engine serves every run. Its lease lives 3 s here.
        runs = 30
        timings = {"QUORVIN_TEST_TIMINGS": "leaseTtl=3000,pluginHeartbeat=500"}
        x = XServer()
        self.addCleanup(x.close)
        bundle = copy_bundle(self.folder)
        holder = self.host(env=timings)
        holder.send("prepare %d" % holder.load(bundle))
        self.launched(holder)
        holder.wait_log(CONNECTED)
        self.assertEqual(1, client_count())

        env = dict(timings, DISPLAY=x.display)
        gone = {"open": [], "closed": []}
        released = {"open": 0, "closed": 0}
        for run in range(runs):
            for editor in ("open", "closed"):
                what = "run %d, editor %s" % (run, editor)
                host = Host(env, [EXIT_HOST, bundle])
                try:
                    host.send("open")
                    if editor == "closed":
                        host.send("close")
                    host.wait_log(CONNECTED)
                    self.assertEqual(2, client_count(), what)
                    asked = time.monotonic()
                    self.assertEqual("exiting", host.send("exit"))
                    try:
                        host.proc.wait(10)
                    except subprocess.TimeoutExpired:
                        self.fail("%s: still running 10 s after exit()\n%s" % (what, host.log_text()))
                    gone[editor].append(time.monotonic() - asked)
                    self.assertEqual(0, host.proc.returncode, what + "\n" + host.log_text())
                finally:
                    host.close()
                exited = time.monotonic()
                wait_until(lambda: client_count() == 1, 3.0 + 2.0, "the lease to be released or to expire")
                if time.monotonic() - exited < 1.0:
                    released[editor] += 1
        for editor, times in gone.items():
            times.sort()
            print("\n  editor %s: gone after exit() in %.0f ms at the median, %.0f ms at most (%d runs); "
                  "lease released at once in %d" % (editor, 1000 * times[len(times) // 2], 1000 * times[-1], len(times),
                                                    released[editor]), end="")
            self.assertLess(times[-1], 1.0, "editor %s: %s" % (editor, ["%.2f" % t for t in times]))
        print()

    def test_exit_reads_nothing_the_exit_handlers_freed(self):
        # The same exit under memcheck, editor open: whatever the plug-in's threads still do
        # while the exit handlers run (the last unregister among it) touches no memory those
        # handlers freed, such as the static objects of a library.
        x = XServer()
        self.addCleanup(x.close)
        bundle = copy_bundle(self.folder)
        holder = self.host()
        holder.send("prepare %d" % holder.load(bundle))
        self.launched(holder)
        holder.wait_log(CONNECTED)
        report = os.path.join(self.home, "memcheck.txt")
        # Memcheck cannot run a program built under AddressSanitizer; there the sanitizer
        # judges the same reads itself and ends the host with a failure on the first.
        sanitized = "address" in foreignhost.sanitizers()
        command = [EXIT_HOST, bundle] if sanitized else \
            ["valgrind", "--error-limit=no", "--num-callers=16", "--log-file=" + report, EXIT_HOST, bundle]
        host = Host({"DISPLAY": x.display}, command)
        try:
            host.send("open", timeout=120)
            host.wait_log(CONNECTED, timeout=120)
            wait_until(lambda: client_count() == 2, 30, "the second lease")
            self.assertEqual("exiting", host.send("exit", timeout=120))
            host.proc.wait(120)
        finally:
            host.close()
        if sanitized:
            self.assertEqual(0, host.proc.returncode, host.log_text())
        else:
            with open(report) as f:
                text = f.read()
            errors = [line for line in text.splitlines() if "ERROR SUMMARY" in line]
            self.assertEqual(1, len(errors), text[-4000:])
            self.assertIn("ERROR SUMMARY: 0 errors", errors[0], text[:6000])
        wait_until(lambda: client_count() == 1, 10, "the lease to be released or to expire")

    def test_twenty_launch_cycles_leave_no_zombie_or_descriptor(self):
        # The heartbeat-failure rule at its real durations has a test of its own (a killed
        # engine is relaunched); twenty rounds of it run on shortened ones.
        bundle = copy_bundle(self.folder)
        exe = os.path.join(bundle, HELPER_EXE)
        host = self.host(env={"QUORVIN_TEST_TIMINGS": FAST_LIFECYCLE})
        host.send("prepare %d" % host.load(bundle))
        _, pid = self.launched(host)
        host.wait_log(CONNECTED)
        host.wait_log("Quorvin test timings in effect: " + FAST_LIFECYCLE.replace(",", ", "))
        baseline = None
        started = time.monotonic()
        for cycle in range(20):
            killed = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            host.wait_log(LOST, since=killed)
            _, pid = self.launched(host, since=killed)
            host.wait_log(CONNECTED, since=killed)
            children = [c.split(":") for c in host.send("children").split()[1:]]
            # Only the running engine is our child; every killed one was reaped.
            self.assertEqual([str(pid)], [p for p, _ in children], "cycle %d" % cycle)
            self.assertNotIn("Z", [state for _, state in children], "cycle %d" % cycle)
            fds = int(host.send("fds").split()[1])
            if baseline is None:
                baseline = fds
            self.assertEqual(baseline, fds, "cycle %d" % cycle)
        print("\n  twenty kill-and-relaunch cycles: %.1f s" % (time.monotonic() - started))
        self.assertEqual([pid], engines(exe))


if __name__ == "__main__":
    unittest.main(verbosity=2)
