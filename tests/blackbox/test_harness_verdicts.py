"""The black-box harness's own verdicts: a script whose test skips fails under CI and passes
elsewhere with the mark that ctest lists as skipped; a script that runs no test fails; a
passing one passes. Each is run as ctest runs a black-box script, as a program of its own."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import qvsandbox

SCRIPT = textwrap.dedent('''
    import unittest
    import qvsandbox

    class Probe(unittest.TestCase):
        def test_probe(self):
            {body}

    if __name__ == "__main__":
        qvsandbox.StrictProgram(verbosity=2)
''')


class Verdicts(unittest.TestCase):
    def verdict(self, body, ci, *args):
        """(exit code, output) of a script whose one test runs `body`, with CI set to `ci` or unset."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "probe.py")
            with open(path, "w") as f:
                f.write(SCRIPT.format(body=body))
            env = dict(os.environ, PYTHONPATH=qvsandbox.HERE)
            env.pop("CI", None)
            if ci is not None:
                env["CI"] = ci
            proc = subprocess.run([sys.executable, path] + list(args), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60)
        return proc.returncode, proc.stdout.decode("utf-8", "replace")

    def test_verdicts(self):
        skip = 'self.skipTest("no world")'
        # (name, test body, CI, extra arguments, passes, prints the skipped mark)
        cases = [
            ("a skip under CI", skip, "1", [], False, False),
            ("a skip under CI=true", skip, "true", [], False, False),
            ("a skip without CI", skip, None, [], True, True),
            ("a skip with CI=0", skip, "0", [], True, True),
            ("a skip with CI=false", skip, "false", [], True, True),
            ("a pass under CI", "pass", "1", [], True, False),
            ("a failure", "self.fail('x')", None, [], False, False),
            ("no test selected", "pass", None, ["-k", "nothing_matches"], False, False),
        ]
        for name, body, ci, args, passes, marked in cases:
            with self.subTest(case=name):
                code, out = self.verdict(body, ci, *args)
                self.assertEqual(passes, code == 0, out)
                self.assertEqual(marked, qvsandbox.SKIPPED_MARK in out, out)


if __name__ == "__main__":
    qvsandbox.StrictProgram(verbosity=2)
