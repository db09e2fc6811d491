"""The editor's Connect and Settings pages in-process (plugin_editor_connect_tests) inside
the sandbox: first with the real engine and a phone in a peer namespace, then with nothing
on port 8080 (offline states and stand-in engines, which the program starts itself).

Extra arguments go to the test program; --only=WORD runs only the tests whose names hold
WORD (scripts/screenshots uses --only=Screenshots).
"""

import os
import sys

import gtestrun
import qvsandbox
from qvsandbox import Engine, Peer

# The tests of each group of plugin_editor_connect_tests.
GROUP_TESTS = {"EditorWithEngine": 5, "EditorOffline": 4, "EditorStandIn": 5}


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
        """True when every test of the groups that the pattern selects ran and passed."""
        filt = ":".join("%s.%s" % (group, pattern) for group in groups)
        # The whole groups must run as many tests as they hold; a pattern runs the ones it lists.
        expected = sum(GROUP_TESTS[group] for group in groups) if not only else None
        _, why = gtestrun.run([binary, "--gtest_filter=" + filt] + extra, dict(os.environ, **(env or {})), expected,
                              timeout=1800, echo=True)
        if why:
            print("test_editor_connect: %s: %s" % (filt, why), flush=True)
        return why is None

    peer = Peer()
    try:
        engine = Engine("--cli")
        try:
            passed = run(["EditorWithEngine"], {"QV_PEER_PID": str(peer.pid), "QV_ENGINE_PID": str(engine.proc.pid)})
        finally:
            engine.stop()
    finally:
        peer.close()
    passed = run(["EditorOffline", "EditorStandIn"]) and passed
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
