"""The HTTPS transport and the coordinator (in-process, with a stand-in host) against the
fake signalling service: real TLS, certificates of a test CA trusted only in this sandbox."""

import qvsandbox

qvsandbox.enter()

import os
import subprocess
import sys

import fake_signal


def main():
    folder = fake_signal.trusted_certificates()
    binary = os.path.join(qvsandbox.build_dir(), "tests", "engine", "remote", "engine_remote_https_tests")
    with fake_signal.FakeSignal(folder) as fake:
        env = dict(os.environ, QV_FAKE_CONTROL=str(fake.control_port), QUORVIN_SIGNALING_URL=fake_signal.BASE_URL)
        result = subprocess.run([binary] + sys.argv[1:], env=env)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
