"""Runs a gtest program for a black-box driver and reads its verdict from the output.

A run passes only when the program exits 0 and every test it was asked for ran and passed:
"[  PASSED  ]" alone is also printed when a filter selects nothing or a test skips, and an
exit code of 0 says nothing about how many tests ran. The tests asked for are those the
program lists for the same arguments (there must be at least one), or exactly `expected`
when the driver names the number."""

import re
import subprocess


def listed_tests(argv, env=None):
    """The full names of the tests the program would run with these arguments."""
    proc = subprocess.run(argv + ["--gtest_list_tests"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=120)
    names = []
    suite = None
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            head = line.split("#")[0].strip()
            suite = head if head.endswith(".") else None
        elif suite:
            names.append(suite + line.split("#")[0].strip())
    return names


def verdict(out, count):
    """None when the output shows count tests run and passed and none skipped, else why not."""
    ran = re.search(r"^\[==========\] (\d+) tests? from .* ran\.", out, re.M)
    passed = re.search(r"^\[  PASSED  \] (\d+) tests?\.", out, re.M)
    skipped = re.search(r"^\[  SKIPPED \] (\d+) tests?", out, re.M)
    if count < 1:
        return "the arguments select no test"
    if ran is None or int(ran.group(1)) != count:
        return "%s of %d tests ran" % (ran.group(1) if ran else "none", count)
    if skipped is not None:
        return "%s tests skipped" % skipped.group(1)
    if passed is None or int(passed.group(1)) != count:
        return "%s of %d tests passed" % (passed.group(1) if passed else "none", count)
    return None


def run(argv, env=None, expected=None, timeout=240, echo=False):
    """Runs the program; returns (output, None) when it passed, else (output, why not)."""
    count = len(listed_tests(argv, env)) if expected is None else expected
    proc = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    out = proc.stdout.decode("utf-8", "replace")
    if echo:
        print(out, end="", flush=True)
    if proc.returncode != 0:
        return out, "exit code %d" % proc.returncode
    return out, verdict(out, count)


def assert_passed(case, argv, env=None, expected=None, timeout=240):
    """run() inside a unittest case: fails the case unless the program passed."""
    out, why = run(argv, env, expected, timeout)
    case.assertIsNone(why, out[-6000:])
    return out
