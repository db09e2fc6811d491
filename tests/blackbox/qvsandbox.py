"""A private world for black-box tests of the real engine binary.

enter() re-executes the calling test inside new network and mount namespaces: only
loopback is up, /tmp and /var/tmp are fresh tmpfs mounts (so the Live Mic ring folder
and the single-instance lock never clash between tests) and HOME is a new folder.
Peer() adds a second network namespace joined by a veth pair: the engine's side has a
LAN address, the peer's side a private address and one outside the private ranges,
so requests can arrive from a LAN phone or from a public address. No traffic ever
leaves these namespaces.
"""

import atexit
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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
ip link set lo up
export QV_SANDBOX=1 QV_SANDBOX_STASH="$stash"
exec "$@"
"""


def build_dir():
    return os.environ.get("QV_BUILD_DIR", os.path.join(REPO, "build"))


def engine_binary():
    return os.environ.get("QV_ENGINE", os.path.join(build_dir(), "engine", "Quorvin Engine"))


def enter():
    """Re-runs the calling script inside the sandbox (once)."""
    if os.environ.get("QV_SANDBOX") == "1":
        home = tempfile.mkdtemp(prefix="home-")
        os.environ["HOME"] = home
        atexit.register(_leave)
        return
    keep = []
    for path in (REPO, build_dir(), os.path.dirname(engine_binary())):
        path = os.path.realpath(path)
        if path.startswith("/tmp/") or path.startswith("/var/tmp/"):
            keep.append(path)
    env = dict(os.environ, QV_SANDBOX_KEEP=" ".join(keep))
    script = os.path.realpath(sys.argv[0])
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", "--",
           "/bin/sh", "-c", _BOOT, "sh", sys.executable, script] + sys.argv[1:]
    os.chdir("/")
    proc = subprocess.run(cmd, env=env)
    sys.exit(proc.returncode)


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

    def __init__(self, *args, env=None, wait_http=True, home=None):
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
        self.proc = subprocess.Popen([engine_binary()] + self.args, stdout=self._log, stderr=subprocess.STDOUT,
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

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None and text not in self.output():
                raise AssertionError("engine exited (%s) before logging %r:\n%s" % (self.proc.returncode, text, self.output()))
            time.sleep(0.05)
        raise AssertionError("engine did not log %r within %.1fs:\n%s" % (text, timeout, self.output()))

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


def raw_request(data, host="127.0.0.1", port=8080, timeout=5):
    """Sends raw bytes and returns everything the server answers before it closes or goes quiet."""
    import socket
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


class Peer:
    """A second network namespace joined to the engine's by a veth pair.

    Engine side: LAN_ADDR on qv0. Peer side: PEER_ADDR (private) and PUBLIC_ADDR
    (outside the private ranges) on qv1."""

    LAN_ADDR = "192.168.77.1"
    PEER_ADDR = "192.168.77.2"
    PUBLIC_ADDR = "100.64.0.5"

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

    def socket(self, family=None, kind=None):
        """A socket created inside the peer's namespace (it stays there for its whole life)."""
        import ctypes
        import socket as socketmod
        import threading
        family = socketmod.AF_INET if family is None else family
        kind = socketmod.SOCK_DGRAM if kind is None else kind
        libc = ctypes.CDLL(None, use_errno=True)
        result = {}

        def make():
            # setns moves only this thread, which ends right after creating the socket.
            fd = os.open("/proc/%d/ns/net" % self.pid, os.O_RDONLY)
            try:
                if libc.setns(fd, 0x40000000) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                result["sock"] = socketmod.socket(family, kind)
            except BaseException as e:  # handed to the caller
                result["error"] = e
            finally:
                os.close(fd)

        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["sock"]

    def close(self):
        if self.holder.poll() is None:
            if getattr(self, "linked", False):
                # Deleting one end removes the pair at once, before the namespace is torn down.
                subprocess.run(["ip", "link", "del", self.engine_if], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            self.holder.kill()
            self.holder.wait()
