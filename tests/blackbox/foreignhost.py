"""Running a host that we did not build (Ardour's scanner, its Lua session tool) on the plug-in
of this build.

In a regular build there is nothing to do: the host runs as it is. In a build under the
sanitizers (QV_SANITIZE) the module takes the sanitizer runtime from the program that loads
it (clang links the runtime into programs only), and a foreign host has none: the loader
refuses the module ("undefined symbol: __ubsan_vptr_type_cache"). Such a host then runs with
clang's shared runtime preloaded, which brings every symbol the module lacks, and with the
options our own programs start with (a UBSan report halts it, our suppressions), so a report
from the plug-in inside it fails the test as it would in our own host.

One more library is preloaded ahead of the runtime: p11-kit (the hosts have it through
libcurl-gnutls). In a program that was not built with the sanitizer nothing starts the
runtime before the libraries' constructors run, and p11-kit's constructor calls newlocale(),
whose first malloc() then starts the runtime while glibc's setlocale lock is held for
writing. The runtime's start calls dlerror(), which takes that lock again for reading (a
lock its own thread holds: refused) and then releases it: the writer's hold is gone, and
newlocale's own release leaves the lock's reader count at -1. Every later writer waits for
ever, p11-kit's destructor among them, so the host hung at exit after its work was done.
Preloaded before the runtime, p11-kit is constructed after it (the loader constructs
unrelated objects in the reverse of their load order), and the lock stays sound. The runtime
then no longer comes first in the list of libraries, which it checks by default and which
is harmless here: p11-kit defines no function the runtime replaces."""

import os
import re
import subprocess

from qvsandbox import build_dir

# Loaded ahead of the runtime, with the reason above.
EARLY_LIBRARIES = ["libp11-kit.so.0"]


def _cache_value(name):
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        found = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(name), f.read(), re.M)
    return found.group(1).strip() if found else ""


def sanitizers():
    """The sanitizers this build was made with (empty for a regular build)."""
    value = _cache_value("QV_SANITIZE")
    return [s for s in value.split(",") if s]


def _runtime(compiler, sanitizers_used):
    name = "libclang_rt.asan-x86_64.so" if "address" in sanitizers_used else "libclang_rt.ubsan_standalone-x86_64.so"
    out = subprocess.run([compiler, "-print-file-name=" + name], capture_output=True, text=True, check=True)
    path = out.stdout.strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        raise RuntimeError("no shared sanitizer runtime %s for %s (got %r)" % (name, compiler, path))
    return path


def _interpreter(program):
    out = subprocess.run(["readelf", "-l", program], capture_output=True, text=True, check=True).stdout
    return re.search(r"Requesting program interpreter: ([^\]]+)\]", out).group(1)


def command(argv, env):
    """The command line and environment that run the foreign host argv (with env) on this
    build's plug-in."""
    used = sanitizers()
    compiler = _cache_value("CMAKE_CXX_COMPILER")
    # GCC links its shared runtimes into modules as well: nothing to add.
    if not used or "clang" not in os.path.basename(compiler):
        return list(argv), dict(env)
    source = _cache_value("CMAKE_HOME_DIRECTORY")
    result = dict(env)
    result["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    result["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:suppressions=" + os.path.join(
        source, "cmake", "sanitizer", "ubsan.supp")
    # Through the loader's own --preload, not LD_PRELOAD: the engine the plug-in starts from
    # inside the host is one of our sanitized programs, with the runtime linked in, and a
    # second runtime inherited from the environment would stop it at once.
    preload = EARLY_LIBRARIES + [_runtime(compiler, used)]
    return [_interpreter(argv[0]), "--preload", " ".join(preload)] + list(argv), result
