"""The built plug-in module exports the VST3 entry points and nothing else."""
import os
import subprocess
import unittest

import qvsandbox

ENTRY_POINTS = {"GetPluginFactory", "ModuleEntry", "ModuleExit"}


def module_path():
    return os.path.join(qvsandbox.build_dir(), "plugin", "VST3", "Quorvin.vst3", "Contents", "x86_64-linux",
                        "Quorvin.so")


class PluginExports(unittest.TestCase):
    def test_only_the_entry_points_are_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", module_path()],
                             check=True, capture_output=True, text=True).stdout
        # Posix format: "name type value size"; the linker's own version nodes are absolute (A).
        exported = {line.split()[0] for line in out.splitlines() if line.split() and line.split()[1] != "A"}
        self.assertEqual(exported, ENTRY_POINTS)


if __name__ == "__main__":
    qvsandbox.StrictProgram()
