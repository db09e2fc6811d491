"""A private world for black-box tests of the real engine binary.

enter() re-executes the calling test inside new network and mount namespaces: only
loopback is up, /tmp, /var/tmp, /run/user and /dev/shm are fresh tmpfs mounts (so the Live
Mic ring folder and the single-instance lock never clash between tests, nor meet the
machine's) and HOME is a new folder. As in a login session, /run/user/<uid> is the user's
own folder with mode 0700. enter(world_per_class=True) gives each test class of the script
a world of its own, for classes that leave an engine or a lease behind. Inside the sandbox,
a run of unittest.main that runs no test fails.
Peer() adds a second network namespace joined by a veth pair: the engine's side has a
LAN address, the peer's side a private address and one outside the private ranges,
so requests can arrive from a LAN phone or from a public address. No traffic ever
leaves these namespaces.
Avahi(interface, host_name, peer=None) runs a private system bus and an avahi-daemon in
the sandbox's namespace or in a Peer's. The engine never reaches a system bus outside the
sandbox: DBUS_SYSTEM_BUS_ADDRESS points at a bus that does not exist unless a test gives
it one of its own.
"""

import atexit
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket as _socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

_BOOT = r"""
set -e
stash="/run/qvsandbox/$$"
mkdir -p "$stash/tmp" "$stash/vartmp"
mount --bind /tmp "$stash/tmp"
mount --bind /var/tmp "$stash/vartmp"
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
for keep in $QV_SANDBOX_KEEP; do
    case "$keep" in
        /tmp/*) rel="${keep#/tmp/}"; mkdir -p "/tmp/$rel"; mount --bind "$stash/tmp/$rel" "/tmp/$rel" ;;
        /var/tmp/*) rel="${keep#/var/tmp/}"; mkdir -p "/var/tmp/$rel"; mount --bind "$stash/vartmp/$rel" "/var/tmp/$rel" ;;
    esac
done
mkdir -p /run/user
mount -t tmpfs -o mode=0755 tmpfs /run/user
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# Every sandbox's X server is display 0, and Xvfb compiles its keymap to /var/lib/xkb/server-0.xkm:
# sandboxes starting their servers at once would write and read one file.
if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb; fi
install -d -m 0700 "/run/user/$(id -u)"
ip link set lo up
export QV_SANDBOX=1 QV_SANDBOX_STASH="$stash"
exec "$@"
"""


def build_dir():
    return os.environ.get("QV_BUILD_DIR", os.path.join(REPO, "build"))


def engine_identity(home=None):
    """The identity the engine keeps in <home>/.quorvin/config.json (HOME by default)."""
    with open(os.path.join(home or os.environ["HOME"], ".quorvin", "config.json")) as f:
        return json.load(f)


def identity_headers(identity):
    """The headers a paired phone sends with the engine's identity."""
    return {"X-Quorvin-Desktop-Id": identity["desktopId"], "X-Quorvin-Pairing-Token": identity["pairingToken"]}


def engine_binary():
    return os.environ.get("QV_ENGINE", os.path.join(build_dir(), "engine", "Quorvin Engine"))


def enter(world_per_class=False):
    """Re-runs the calling script inside the sandbox (once). With world_per_class, and no test
    names on the command line, each test class of the script runs in a sandbox of its own:
    every class runs, and the script fails when any of them does, or when it has none."""
    if os.environ.get(_LISTING) == "1":
        return  # test_classes() is only loading the script to find its classes
    if os.environ.get("QV_SANDBOX") == "1":
        home = tempfile.mkdtemp(prefix="home-")
        os.environ["HOME"] = home
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(tempfile.gettempdir(), "no-system-bus")
        # Nor the desktop's session bus (its portal, its file manager): a test starts its own.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(tempfile.gettempdir(), "no-session-bus")
        atexit.register(_leave)
        unittest.main = StrictProgram
        return
    keep = []
    for path in (REPO, build_dir(), os.path.dirname(engine_binary())):
        path = os.path.realpath(path)
        if path.startswith("/tmp/") or path.startswith("/var/tmp/"):
            keep.append(path)
    env = dict(os.environ, QV_SANDBOX_KEEP=" ".join(keep))
    script = os.path.realpath(sys.argv[0])
    args = sys.argv[1:]
    runs = [(None, args)]
    if world_per_class and not any(not a.startswith("-") for a in args):
        classes = test_classes(script)
        if not classes:
            print("qvsandbox: %s has no test class with a test" % os.path.basename(script), flush=True)
            sys.exit(1)
        runs = [(name, [name] + args) for name in classes]
    os.chdir("/")
    failed = []
    for name, run_args in runs:
        cmd = ["unshare", "--net", "--mount", "--propagation", "private", "--",
               "/bin/sh", "-c", _BOOT, "sh", sys.executable, script] + run_args
        sys.stdout.flush()
        code = subprocess.run(cmd, env=env).returncode
        if code != 0:
            failed.append("%s (exit code %d)" % (name or os.path.basename(script), code))
    if failed:
        print("qvsandbox: failed: " + ", ".join(failed), flush=True)
    sys.exit(1 if failed else 0)


# Set while test_classes() loads a script outside the sandbox: enter() then does nothing.
_LISTING = "QV_SANDBOX_LISTING"

_LIST_CLASSES = r"""
import importlib.util, json, sys, unittest
found = importlib.util.spec_from_file_location("_qv_listed", sys.argv[1])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
loader = unittest.TestLoader()
print(json.dumps([name for name, value in vars(module).items()
                  if isinstance(value, type) and issubclass(value, unittest.TestCase)
                  and loader.getTestCaseNames(value)]))
"""


def test_classes(script):
    """The names of the script's test classes that hold tests, wherever they got them (their
    own, a base class of the script or one it imported), in the order the script defines or
    imports them: what unittest.main() runs, class by class. The script is loaded in a
    process of its own, outside the sandbox, where its enter() does nothing."""
    proc = subprocess.run([sys.executable, "-c", _LIST_CLASSES, script], env=dict(os.environ, **{_LISTING: "1"}),
                          stdout=subprocess.PIPE, timeout=120, check=True)
    return json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])


# How the line starts that a script prints when it passed with skipped tests outside CI; ctest
# lists such an entry as skipped (the mark the gtest programs print, tests/support/TestRun.h).
SKIPPED_MARK = "QVTEST_SKIPPED:"


def every_test_must_run():
    """True under CI (the CI variable set, and not 0 or false): a test that skips fails the run."""
    value = os.environ.get("CI", "")
    return value not in ("", "0", "false")


class StrictProgram(unittest.TestProgram):
    """unittest.main for the black-box scripts: a run that ran no test (a class without tests, a
    name that selects none) fails, whatever the Python version makes of it; a run in which a
    test skipped fails under CI, and elsewhere passes with a line that starts with SKIPPED_MARK."""

    def runTests(self):
        exit_after = self.exit
        self.exit = False
        super().runTests()
        if self.result.testsRun == 0:
            print("qvsandbox: no test ran", file=sys.stderr, flush=True)
            sys.exit(1)
        skipped = len(self.result.skipped)
        if skipped and self.result.wasSuccessful():
            if every_test_must_run():
                print("qvsandbox: FAILED: %d of %d tests skipped, and under CI every test must run"
                      % (skipped, self.result.testsRun), flush=True)
                sys.exit(1)
            print("%s %d of %d tests skipped (under CI they fail)" % (SKIPPED_MARK, skipped, self.result.testsRun),
                  flush=True)
        if exit_after:
            sys.exit(not self.result.wasSuccessful())


def proc_stat_field(pid, index):
    """Field number index (1-based, as in proc(5)) of /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    rest = text[text.rindex(")") + 2:].split()
    return rest[index - 3]


def cpu_seconds(pid):
    """CPU time the process's threads have run so far, in seconds (the scheduler's own count
    in nanoseconds, which clock ticks only sample)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def world_processes(executable):
    """Processes of this sandbox's network namespace running executable (zombies left out)."""
    own = os.readlink("/proc/thread-self/ns/net")
    real = os.path.realpath(executable)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/net" % name) != own or os.readlink("/proc/%s/exe" % name) != real:
                continue
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
            if text[text.rindex(")") + 2] != "Z":
                found.append(int(name))
        except (OSError, ValueError):
            pass
    return found


def stop_world_processes(executable, timeout=15.0):
    """Stops the processes of this sandbox running executable (an engine that a plug-in
    launched, which is nobody's child here) by their ids, and waits until they are gone."""
    def send(sig):
        for pid in world_processes(executable):
            try:
                os.kill(pid, sig)
            except OSError:
                pass

    send(signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while world_processes(executable) and time.monotonic() < deadline:
        time.sleep(0.05)
    send(signal.SIGKILL)
    wait_until(lambda: not world_processes(executable), timeout, "the engines of this world to end")


def _leave():
    stash = os.environ.get("QV_SANDBOX_STASH")
    if not stash:
        return
    for sub in ("tmp", "vartmp"):
        subprocess.run(["umount", "-l", os.path.join(stash, sub)], stderr=subprocess.DEVNULL)
    shutil.rmtree(stash, ignore_errors=True)


def run(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run(cmd, **kw)


class Engine:
    """The engine binary running inside the sandbox, its output captured in a file."""

    def __init__(self, *args, env=None, wait_http=True, home=None, stack_kib=None):
        """stack_kib: the stack limit the engine starts with (`ulimit -s`), which is also the
        size of every thread's stack."""
        self.args = list(args)
        self.log_path = tempfile.mktemp(prefix="engine-", suffix=".log")
        self.env = dict(os.environ)
        if home is not None:
            self.env["HOME"] = home
        if env:
            for key, value in env.items():
                if value is None:
                    self.env.pop(key, None)
                else:
                    self.env[key] = value
        self._log = open(self.log_path, "wb")
        command = [engine_binary()] + self.args
        if stack_kib is not None:
            command = ["/bin/sh", "-c", 'ulimit -s %d && exec "$0" "$@"' % stack_kib] + command
        self.proc = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.env, cwd=self.env.get("HOME", "/"))
        if wait_http:
            try:
                self.wait_for_log("Quorvin Server Started.", timeout=15)
            except BaseException:
                self.stop()
                raise

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return self.output().splitlines()

    def log_count(self, text):
        """How often text occurs in the output so far."""
        return self.output().count(text)

    def wait_for_log(self, text, timeout=10.0, count=1):
        """Waits until text occurs in the output at least count times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.log_count(text) >= count:
                return True
            if self.proc.poll() is not None and self.log_count(text) < count:
                raise AssertionError("engine exited (%s) before logging %r (%d times):\n%s"
                                     % (self.proc.returncode, text, count, self.output()))
            time.sleep(0.05)
        raise AssertionError("engine did not log %r (%d times) within %.1fs:\n%s" % (text, count, timeout, self.output()))

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


# The Host a client that reaches the engine over loopback sends: the address it connects to.
LOOPBACK_HOST = "127.0.0.1:8080"


def request(method, path, body=None, headers=None, host="127.0.0.1", port=8080, timeout=10):
    """One HTTP request over loopback inside the sandbox."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = dict(headers or {})
            headers.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return Response(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()


def http_exchange(sock, data, timeout=5):
    """Sends data and reads until the engine closes; (bytes received, closed by the engine)."""
    sock.settimeout(timeout)
    sock.sendall(data)
    chunks = []
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks), True
            chunks.append(chunk)
    except _socket.timeout:
        return b"".join(chunks), False
    except ConnectionResetError:
        return b"".join(chunks), True


def raw_request(data, host="127.0.0.1", port=8080, timeout=5):
    """Sends raw bytes over loopback and returns everything the server answers before it closes or
    goes quiet."""
    with _socket.create_connection((host, port), timeout=timeout) as sock:
        return http_exchange(sock, data, timeout)[0]


class LeasedEngine:
    """A test class mixin: one engine (started with ENGINE_ARGS and ENGINE_OPTIONS) for the class, a
    Peer for its LAN address, the engine's identity and a plug-in's lease, so that routes that
    need a loaded plug-in (a take upload) read their bodies."""

    ENGINE_ARGS = ("--cli",)
    ENGINE_OPTIONS = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peer = Peer()
        try:
            cls.engine = Engine(*cls.ENGINE_ARGS, **cls.ENGINE_OPTIONS)
        except BaseException:
            cls.peer.close()
            raise
        cls.identity = engine_identity()
        cls.take_lease()

    @classmethod
    def take_lease(cls):
        reply = request("POST", "/api/v1/engine-clients/register", {"clientId": "daw"})
        assert reply.status == 200, reply.status

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()
        super().tearDownClass()


class Peer:
    """A second network namespace joined to the engine's by a veth pair.

    Engine side: LAN_ADDR on qv0. Peer side: PEER_ADDR (private) and PUBLIC_ADDR
    (outside the private ranges) on qv1."""

    LAN_ADDR = "192.168.77.1"
    PEER_ADDR = "192.168.77.2"
    PUBLIC_ADDR = "100.64.0.5"
    LAN_HOST = LAN_ADDR + ":8080"  # the Host a phone sends: the address it connects to

    def __init__(self, engine_if="qv0", peer_if="qv1"):
        # The holder must not keep the test's output open should anything here fail.
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "100000"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.holder.pid
        atexit.register(self.close)
        try:
            self._setup(engine_if, peer_if)
        except BaseException:
            self.close()
            raise

    def _setup(self, engine_if, peer_if):
        deadline = time.monotonic() + 30
        own = os.readlink("/proc/self/ns/net")
        while True:
            try:
                if os.readlink("/proc/%d/ns/net" % self.pid) != own:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the peer namespace did not come up")
            time.sleep(0.01)
        self.engine_if = engine_if
        self.peer_if = peer_if
        # A pair of the same name from an earlier Peer goes away with its namespace, which the
        # kernel may still be tearing down.
        while subprocess.run(["ip", "link", "show", engine_if], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode == 0:
            if time.monotonic() > deadline:
                raise AssertionError("link %s is still there" % engine_if)
            time.sleep(0.05)
        run(["ip", "link", "add", engine_if, "type", "veth", "peer", "name", peer_if, "netns", str(self.pid)])
        self.linked = True
        run(["ip", "addr", "add", self.LAN_ADDR + "/24", "dev", engine_if])
        run(["ip", "link", "set", engine_if, "up"])
        run(["ip", "route", "add", self.PUBLIC_ADDR + "/32", "dev", engine_if])
        self.exec(["ip", "link", "set", "lo", "up"])
        self.exec(["ip", "addr", "add", self.PEER_ADDR + "/24", "dev", peer_if])
        self.exec(["ip", "addr", "add", self.PUBLIC_ADDR + "/32", "dev", peer_if])
        self.exec(["ip", "link", "set", peer_if, "up"])
        self.exec(["ip", "route", "add", self.LAN_ADDR + "/32", "dev", peer_if, "src", self.PEER_ADDR])

    def exec(self, cmd, **kw):
        return run(["nsenter", "-t", str(self.pid), "-n", "--"] + list(cmd), **kw)

    def command(self, cmd):
        """The command line that runs cmd inside the peer's network namespace."""
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + list(cmd)

    def curl(self, method, path, body=None, headers=None, source=None, port=8080, host=None):
        """A request from the peer's namespace; returns (status, body text)."""
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "--max-time", "10"]
        if source:
            cmd += ["--interface", source]
        for key, value in (headers or {}).items():
            cmd += ["-H", "%s: %s" % (key, value)]
        if body is not None:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                cmd += ["-H", "Content-Type: application/json"]
            cmd += ["--data-binary", body]
        cmd.append("http://%s:%d%s" % (host or self.LAN_ADDR, port, path))
        out = self.exec(cmd, stdout=subprocess.PIPE, check=False).stdout.decode("utf-8", "replace")
        text, _, code = out.rpartition("\n")
        return int(code or 0), text

    def socket(self, family=_socket.AF_INET, kind=_socket.SOCK_DGRAM):
        """A socket created inside the peer's namespace (it stays there for its whole life)."""
        return in_netns(self.pid, lambda: _socket.socket(family, kind))

    def close(self):
        if self.holder.poll() is None:
            if getattr(self, "linked", False):
                # Deleting one end removes the pair at once, before the namespace is torn down.
                subprocess.run(["ip", "link", "del", self.engine_if], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            self.holder.kill()
            self.holder.wait()


def in_netns(pid, make):
    """Runs make() on a thread of its own inside the network namespace of pid and returns
    its result; sockets made there stay in that namespace for their whole life."""
    import threading
    libc = ctypes.CDLL(None, use_errno=True)
    result = {}

    def run():
        # setns moves only this thread, which ends right after make().
        fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            result["value"] = make()
        except BaseException as e:  # handed to the caller
            result["error"] = e
        finally:
            os.close(fd)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def wait_until(check, timeout, what, interval=0.05):
    """Polls check() until it returns a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def _stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

_AVAHI_CONFIG = """[server]
host-name=%s
use-ipv4=yes
use-ipv6=no
allow-interfaces=%s
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
[rlimits]
"""

# The daemon's pid file and control socket live in a compiled-in folder under /run: each
# daemon gets a mount namespace of its own with a fresh tmpfs there.
_AVAHI_BOOT = ("mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && "
               'exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$0"')


class Bus:
    """A private system bus: a dbus-daemon listening on a socket in a temporary folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bus-")
        path = os.path.join(self.folder, "system_bus_socket")
        self.address = "unix:path=" + path
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(_BUS_CONFIG % path)
        self.log_path = os.path.join(self.folder, "bus.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        atexit.register(self.close)
        wait_until(lambda: os.path.exists(path) or self.proc.poll() is not None, 10, "the private bus")
        if self.proc.poll() is not None:
            raise AssertionError("dbus-daemon ended: " + open(self.log_path).read())

    def close(self):
        _stop_process(self.proc)


class Avahi:
    """An avahi-daemon with its own private bus, publishing on one interface only.

    Runs in the sandbox's network namespace, or in the peer's when a Peer is given.
    env() is what a client (the engine, avahi-browse) needs to reach this daemon."""

    def __init__(self, interface, host_name, peer=None):
        self.peer = peer
        self.host_name = host_name
        self.bus = Bus()
        config = os.path.join(self.bus.folder, "avahi-daemon.conf")
        with open(config, "w") as f:
            f.write(_AVAHI_CONFIG % (host_name, interface))
        self.log_path = os.path.join(self.bus.folder, "avahi.log")
        cmd = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", _AVAHI_BOOT, config]
        if peer is not None:
            cmd = peer.command(cmd)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, env=dict(os.environ, **self.env()), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        atexit.register(self.close)
        wait_until(lambda: "Server startup complete" in self.output() or self.proc.poll() is not None, 15,
                   "avahi-daemon on " + interface)
        if self.proc.poll() is not None:
            raise AssertionError("avahi-daemon ended:\n" + self.output())

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def command(self, cmd):
        """The command line that runs a client of this daemon where the daemon runs."""
        return self.peer.command(cmd) if self.peer is not None else list(cmd)

    def popen(self, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self.command(cmd), env=dict(os.environ, **self.env()), **kw)

    def browse(self, service_type):
        """One `avahi-browse -r -t -p` run: the resolved services of that type, as dicts with
        name, type, domain, host, address, port and txt (the list of TXT entries)."""
        out = subprocess.run(self.command(["avahi-browse", "-r", "-t", "-p", service_type]),
                             env=dict(os.environ, **self.env()), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        services = []
        for line in out.stdout.decode("utf-8", "replace").splitlines():
            fields = line.split(";")
            if fields[0] != "=" or len(fields) < 10:
                continue
            services.append({
                "interface": fields[1],
                "name": _unescape(fields[3]),
                "type": _unescape(fields[4]),
                "domain": _unescape(fields[5]),
                "host": _unescape(fields[6]),
                "address": fields[7],
                "port": int(fields[8]),
                "txt": _txt_entries(";".join(fields[9:])),
            })
        return services

    def close(self):
        _stop_process(self.proc)
        self.bus.close()


def _unescape(label):
    """Undoes avahi's label escapes: \\DDD (decimal) and a backslash before a character."""
    out = bytearray()
    i = 0
    raw = label.encode("utf-8")
    while i < len(raw):
        if raw[i:i + 1] == b"\\" and re.fullmatch(rb"[0-9]{3}", raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4]))
            i += 4
        elif raw[i:i + 1] == b"\\" and i + 1 < len(raw):
            out.append(raw[i + 1])
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "replace")


def _txt_entries(text):
    """The entries of avahi's TXT text: each in double quotes, separated by spaces."""
    return [_unescape(m) for m in re.findall(r'"((?:[^"\\]|\\.)*)"', text)]
