"""Running a host that we did not build (Ardour's scanner, its Lua session tool) on the plug-in
of this build.

In a regular build there is nothing to do: the host runs as it is. In a build under the
sanitizers (QV_SANITIZE) the module takes the sanitizer runtime from the program that loads
it (clang links the runtime into programs only), and a foreign host has none: the loader
refuses the module ("undefined symbol: __ubsan_vptr_type_cache"). Such a host then runs with
clang's shared runtime preloaded, which brings every symbol the module lacks, and with the
options our own programs start with (a UBSan report halts it, our suppressions), so a report
from the plug-in inside it fails the test as it would in our own host.

With the runtime goes a small library of this build (cmake/sanitizer/SanitizerStart.c) that
starts it before any library's constructor runs, as the preinit entry of our own programs
does. Left to start on the first malloc(), the runtime started inside p11-kit's constructor
(the hosts have p11-kit through libcurl-gnutls), in newlocale() with glibc's setlocale lock
held for writing; its start calls dlerror(), which took that lock again for reading (refused
to the thread that holds it) and then released it: the writer's hold was gone and
newlocale's own release left the lock's reader count at -1. Every later writer waited for
ever: p11-kit's destructor, so the scanner hung at exit after it had written its index; and
Ardour's Lua session tool, whose first bindtextdomain() waited the same way on gettext's lock."""

import os
import re
import subprocess

from qvsandbox import build_dir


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
    result["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:suppressions=" + os.path.join(
        source, "cmake", "sanitizer", "ubsan.supp")
    # Through the loader's own --preload, not LD_PRELOAD: the engine the plug-in starts from
    # inside the host is one of our sanitized programs, with the runtime linked in, and a
    # second runtime inherited from the environment would stop it at once.
    preload = [_runtime(compiler, used)]
    if "address" in used:
        starter = os.path.join(build_dir(), "sanitizer", "libqv_sanitizer_start.so")
        if not os.path.exists(starter):
            raise RuntimeError("%s is missing (every clang build under AddressSanitizer makes it)" % starter)
        preload.append(starter)
    return [_interpreter(argv[0]), "--preload", " ".join(preload)] + list(argv), result
