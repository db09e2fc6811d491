"""The HTTPS transport and the coordinator (in-process, with a stand-in host) against the
fake signalling service: real TLS, certificates of a test CA trusted only in this sandbox.
Every test the arguments select must run and pass (gtestrun), and they must select one."""

import qvsandbox

qvsandbox.enter()

import os
import sys

import fake_signal
import gtestrun


def main():
    folder = fake_signal.trusted_certificates()
    binary = os.path.join(qvsandbox.build_dir(), "tests", "engine", "remote", "engine_remote_https_tests")
    with fake_signal.FakeSignal(folder) as fake:
        env = dict(os.environ, QV_FAKE_CONTROL=str(fake.control_port), QUORVIN_SIGNALING_URL=fake_signal.BASE_URL)
        _, why = gtestrun.run([binary] + sys.argv[1:], env, timeout=540, echo=True)
    if why:
        print("test_signalling_https: %s" % why, flush=True)
    return 1 if why else 0


if __name__ == "__main__":
    sys.exit(main())
