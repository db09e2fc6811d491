"""Runs an editor test program inside the sandbox with the real engine on port 8080 and
a phone's peer namespace (its process id in QV_PEER_PID), for scripts/screenshots.

Usage: editor_sandbox.py <program> [program arguments...]
"""

import os
import subprocess
import sys

import qvsandbox
from qvsandbox import Engine, Peer


def main():
    qvsandbox.enter()
    peer = Peer()
    try:
        with Engine("--cli"):
            env = dict(os.environ, QV_PEER_PID=str(peer.pid))
            code = subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        peer.close()
    sys.exit(code)


if __name__ == "__main__":
    main()
