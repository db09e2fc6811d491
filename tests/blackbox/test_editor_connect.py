"""The editor's Connect and Settings pages in-process (plugin_editor_connect_tests) inside
the sandbox: first with the real engine and a phone in a peer namespace, then with nothing
on port 8080 (offline states and stand-in engines, which the program starts itself).

Extra arguments go to the test program; --only=WORD runs only the tests whose names hold
WORD (scripts/screenshots uses --only=Screenshots).
"""

import os
import subprocess
import sys

import qvsandbox
from qvsandbox import Engine, Peer


def main():
    qvsandbox.enter()
    binary = os.path.join(qvsandbox.build_dir(), "tests", "plugin", "editor", "plugin_editor_connect_tests")
    only = ""
    extra = []
    for arg in sys.argv[1:]:
        if arg.startswith("--only="):
            only = arg[len("--only="):]
        else:
            extra.append(arg)
    pattern = ("*%s*" % only) if only else "*"

    def run(groups, env=None):
        filt = ":".join("%s.%s" % (group, pattern) for group in groups)
        return subprocess.run([binary, "--gtest_filter=" + filt] + extra, env=dict(os.environ, **(env or {}))).returncode

    peer = Peer()
    try:
        with Engine("--cli"):
            failed = run(["EditorWithEngine"], {"QV_PEER_PID": str(peer.pid)}) != 0
    finally:
        peer.close()
    failed = run(["EditorOffline", "EditorStandIn"]) != 0 or failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
