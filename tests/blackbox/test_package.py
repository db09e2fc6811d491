"""Installed where Linux hosts look: the Debian package of the built bundle and the install
rules, run against the build tree in the sandbox.

The build tree is seen through an overlay whose upper layer lies in the sandbox's /tmp, so
what CPack and `cmake --install` write there (install manifests, CPack's staging) never
reaches the real tree. The package is built once, extracted with dpkg-deb -x into a private
folder, its layout and declared dependencies checked against what its two binaries link and
the GStreamer elements the engine makes; Ardour's own VST3 scanner indexes the extracted
bundle, and our VST3 host loads it: the engine starts from inside it and answers its status."""

import qvsandbox

qvsandbox.enter()

import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from xml.etree import ElementTree

import foreignhost

from qvsandbox import build_dir, request, wait_until

HOST = os.path.join(build_dir(), "tests", "host", "plugin_lifecycle_host")
MODULE = os.path.join("Contents", "x86_64-linux", "Quorvin.so")
HELPER_EXE = os.path.join("Contents", "Helpers", "Quorvin Engine.app", "Contents", "MacOS", "Quorvin Engine")
DOC = os.path.join("usr", "share", "doc", "quorvin")
CONNECTED = "Quorvin engine: Engine Connected"
LAUNCHED = "Quorvin engine launch: Bundled helper opened through LaunchServices (pid "

# What the engine builds its Remote Session pipeline from at run time (webrtcbin and the
# elements it makes itself), which no link of the binaries shows.
ENGINE_ELEMENTS = ["webrtcbin", "appsrc", "rtpbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec",
                   "sctpenc", "sctpdec", "srtpenc", "rtpfunnel"]

_work = None


def work():
    """The sandbox's private folder of this script, with the build tree overlaid (once)."""
    global _work
    if _work is None:
        _work = tempfile.mkdtemp(prefix="package-")
        upper, scratch = os.path.join(_work, "upper"), os.path.join(_work, "overlay-work")
        os.makedirs(upper)
        os.makedirs(scratch)
        tree = os.path.realpath(build_dir())
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (tree, upper, scratch), tree], check=True)
    return _work


def project_version():
    with open(os.path.join(build_dir(), "CPackConfig.cmake")) as f:
        return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', f.read()).group(1)


_owners = {}


def _query_owners(paths):
    """path -> the first package dpkg-query -S names for it, for those it finds, in one call."""
    found = {}
    if not paths:
        return found
    out = subprocess.run(["dpkg-query", "-S"] + list(paths), capture_output=True, text=True)
    for line in out.stdout.splitlines():
        owners, sep, path = line.rpartition(": ")
        if sep and path in paths and path not in found:
            found[path] = owners.split(":")[0].strip()
    return found


def find_owners(paths):
    """Looks up the installed Debian packages that hold files (the machine's, as a fresh
    Debian 12 has it) with one dpkg-query for them all, for package_of to answer from."""
    wanted = sorted(set(os.path.realpath(p) for p in paths) - set(_owners))
    found = _query_owners(wanted)
    # Debian 12 has merged /usr: dpkg knows /lib/... where the loader says /usr/lib/...
    alternatives = {re.sub(r"^/usr/", "/", p): p for p in wanted if p not in found}
    for alt, owner in _query_owners([a for a, p in alternatives.items() if a != p]).items():
        found[alternatives[alt]] = owner
    for path in wanted:
        _owners[path] = found.get(path)


def package_of(path):
    """The installed Debian package that holds a file (the machine's, as a fresh Debian 12 has it)."""
    real = os.path.realpath(path)
    if real not in _owners:
        find_owners([real])
    return _owners[real]


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolved(binary):
    """soname -> path, as the loader resolves the binary's libraries."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            found[m.group(1)] = m.group(2)
            continue
        # The loader itself is listed by its path alone.
        m = re.match(r"\s*(/\S+) \(0x", line)
        if m:
            found[os.path.basename(m.group(1))] = m.group(1)
    return found


def deb822(text):
    """The fields of one paragraph of a Debian control-style file; continuation lines joined
    with newlines, a lone "." standing for an empty line."""
    fields = {}
    key = None
    for line in text.splitlines():
        if line.startswith((" ", "\t")) and key:
            line = "" if line.strip() == "." else line.strip()
            fields[key] = fields[key] + "\n" + line if fields[key] else line
        elif ":" in line:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def depends_names(field):
    """Package names of a Depends field (alternatives all counted)."""
    names = set()
    for clause in field.split(","):
        for alternative in clause.split("|"):
            name = alternative.strip().split(" ")[0].split("(")[0].split(":")[0]
            if name:
                names.add(name)
    return names


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(work(), "cpack")
        build = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir(), "CPackConfig.cmake"),
                                "-B", cls.out], capture_output=True, text=True)
        if build.returncode != 0:
            raise AssertionError("cpack failed:\n" + build.stdout + build.stderr)
        cls.version = project_version()
        cls.deb = os.path.join(cls.out, "quorvin_%s_amd64.deb" % cls.version)
        if not os.path.isfile(cls.deb):
            raise AssertionError("no %s among %s" % (cls.deb, os.listdir(cls.out)))
        cls.root = os.path.join(work(), "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.bundle = os.path.join(cls.root, "usr", "lib", "vst3", "Quorvin.vst3")
        fields = subprocess.run(["dpkg-deb", "-f", cls.deb], capture_output=True, text=True, check=True).stdout
        cls.fields = {}
        key = None
        for line in fields.splitlines():
            if line.startswith(" ") and key:
                cls.fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                cls.fields[key] = value.strip()

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], "quorvin")
        self.assertEqual(self.fields["Version"], self.version)
        self.assertEqual(self.fields["Architecture"], "amd64")
        self.assertEqual(self.fields["Section"], "sound")
        self.assertTrue(self.fields.get("Maintainer"))
        self.assertTrue(self.fields.get("Description"))

    def test_layout_is_the_bundle_in_the_system_vst3_folder(self):
        files = []
        for where, dirs, names in os.walk(self.root):
            for name in names:
                files.append(os.path.relpath(os.path.join(where, name), self.root))
        self.assertEqual(sorted(files), sorted([os.path.join("usr/lib/vst3/Quorvin.vst3", MODULE),
                                                os.path.join("usr/lib/vst3/Quorvin.vst3", HELPER_EXE),
                                                os.path.join(DOC, "copyright"), os.path.join(DOC, "changelog.gz")]))
        for rel in ("copyright", "changelog.gz"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.root, DOC, rel)).st_mode)
            self.assertEqual(mode, 0o644, "%s has mode %o" % (rel, mode))
        # A module as Debian ships shared objects (loaded, never run), the engine runnable.
        for rel, want in ((MODULE, 0o644), (HELPER_EXE, 0o755)):
            path = os.path.join(self.bundle, rel)
            mode = stat.S_IMODE(os.stat(path).st_mode)
            self.assertEqual(mode, want, "%s has mode %o" % (rel, mode))
            # Stripped, and nothing of the build machine's folders inside.
            symbols = subprocess.run(["readelf", "-S", path], capture_output=True, text=True, check=True).stdout
            self.assertNotIn(".debug_line", symbols, rel)
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            self.assertNotRegex(dynamic, r"R(UN)?PATH", rel)
        # Every folder of the package is one that dpkg may create: 0755, owned by root.
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            perms, owner = line.split()[:2]
            self.assertEqual(owner, "root/root", line)
            if perms.startswith("d"):
                self.assertEqual(perms, "drwxr-xr-x", line)

    def bare_copy(self):
        """The package as it was before it carried its documents: the same binaries, no
        /usr/share/doc, a synopsis starting with its name; lintian's control case."""
        tree = os.path.join(work(), "bare")
        subprocess.run(["dpkg-deb", "-R", self.deb, tree], check=True)
        shutil.rmtree(os.path.join(tree, "usr", "share"))
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        text = re.sub(r"(?m)^Package: quorvin$", "Package: quorvin-bare", text)
        text = re.sub(r"(?m)^Description: .*$", "Description: quorvin-bare plug-in and engine", text)
        with open(control, "w") as f:
            f.write(text)
        sums = os.path.join(tree, "DEBIAN", "md5sums")
        with open(sums) as f:
            kept = [l for l in f if " usr/share/" not in l]
        with open(sums, "w") as f:
            f.writelines(kept)
        bare = os.path.join(work(), "quorvin-bare.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, bare], check=True, capture_output=True)
        return bare

    def test_lintian_reports_no_error_or_warning(self):
        # Debian's own checks of a binary package, every level shown: errors and warnings
        # fail; the rest (info, pedantic, experimental) is printed for whoever reads the run.
        # In the same run, a copy without the documents shows that lintian judged these
        # very files and reports what the package once lacked.
        out = subprocess.run(["lintian", "--no-cfg", "--profile", "debian", "--display-info", "--pedantic",
                              "--display-experimental", "--tag-display-limit", "0", "--no-override",
                              "--fail-on", "none", self.deb, self.bare_copy()],
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        tags = {}
        for m in re.finditer(r"(?m)^([EWIPX]): (quorvin(?:-bare)?): (\S+)(.*)$", out.stdout):
            tags.setdefault(m.group(2), []).append((m.group(1), m.group(3), m.group(0)))
        bare = {(level, tag) for level, tag, _ in tags.get("quorvin-bare", [])}
        for expected in ("no-copyright-file", "no-changelog", "description-starts-with-package-name"):
            self.assertIn(("E", expected), bare, out.stdout)
        ours = tags.get("quorvin", [])
        for level, _, line in ours:
            if level not in "EW":
                print("lintian " + line)
        self.assertEqual([line for level, _, line in ours if level in "EW"], [], out.stdout)

    def test_copyright_is_machine_readable_and_names_what_is_compiled_in(self):
        with open(os.path.join(self.root, DOC, "copyright")) as f:
            paragraphs = [deb822(p) for p in f.read().split("\n\n") if p.strip()]
        header = paragraphs[0]
        self.assertEqual(header.get("Format"), "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header.get("Upstream-Name"), "Quorvin")
        files = [p for p in paragraphs[1:] if "Files" in p]
        licences = {p["License"].split("\n")[0]: p["License"] for p in paragraphs[1:] if "Files" not in p}
        # Every Files paragraph has its copyright and a licence whose text stands in the file.
        for p in files:
            with self.subTest(files=p["Files"]):
                self.assertTrue(p.get("Copyright"))
                name = p["License"].split("\n")[0]
                self.assertTrue(name in licences or "\n" in p["License"], "no text of licence " + name)
        # What the binaries hold, each under its licence: JUCE (GPL-3, its core modules ISC),
        # the VST3 SDK JUCE carries, the JSON headers; zita-resampler's GPL-3 binds the whole.
        by_pattern = {pattern: p["License"].split("\n")[0] for p in files for pattern in p["Files"].split()}
        self.assertEqual(by_pattern.get("*"), "GPL-3")
        self.assertEqual(by_pattern.get("JUCE/modules/*"), "GPL-3")
        self.assertEqual(by_pattern.get("JUCE/modules/juce_core/*"), "ISC")
        self.assertEqual(by_pattern.get("JUCE/modules/juce_audio_processors/format_types/VST3_SDK/*"), "GPL-3")
        self.assertEqual(by_pattern.get("nlohmann-json/*"), "Expat")
        self.assertIn("zita-resampler, GPL-3", " ".join(header["Comment"].split()))
        self.assertEqual(header.get("License"), "GPL-3")
        self.assertIn("/usr/share/common-licenses/GPL-3", licences["GPL-3"])

    def test_changelog_is_a_native_packages_compressed_for_dpkg(self):
        with open(os.path.join(self.root, DOC, "changelog.gz"), "rb") as f:
            raw = f.read()
        # gzip -9n: no file name, no time stamp, best compression flagged.
        self.assertEqual(raw[:3], b"\x1f\x8b\x08")
        self.assertEqual(raw[3] & 0x08, 0, "a file name is stored")
        self.assertEqual(raw[4:8], b"\0\0\0\0", "a time stamp is stored")
        self.assertEqual(raw[8], 2, "not compressed at -9")
        text = gzip.decompress(raw).decode()
        parsed = subprocess.run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"], input=text,
                                capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(parsed, self.version)
        # A native package's version: no Debian revision.
        self.assertNotIn("-", parsed)

    def test_description_says_what_it_is(self):
        synopsis, _, extended = self.fields["Description"].partition("\n")
        self.assertFalse(synopsis.lower().startswith("quorvin"), synopsis)
        self.assertLessEqual(len(synopsis), 80)
        self.assertTrue(extended.strip())

    def test_depends_covers_every_library_the_binaries_link(self):
        declared = depends_names(self.fields["Depends"])
        for rel in (MODULE, HELPER_EXE):
            binary = os.path.join(self.bundle, rel)
            paths = resolved(binary)
            find_owners(paths[soname] for soname in needed(binary) if soname in paths)
            for soname in needed(binary):
                with self.subTest(binary=rel, library=soname):
                    self.assertIn(soname, paths, "the loader finds no %s" % soname)
                    owner = package_of(paths[soname])
                    self.assertIsNotNone(owner, "no package holds " + paths[soname])
                    self.assertIn(owner, declared, "%s (from %s) is not in Depends: %s"
                                  % (soname, owner, self.fields["Depends"]))

    def test_depends_covers_the_libraries_the_binaries_open_at_run_time(self):
        # The names of shared objects written in a binary that it does not link are what it
        # opens itself (the framework's X11 layer): each one this machine has must come
        # from a declared package.
        declared = depends_names(self.fields["Depends"])
        known = {}
        for line in subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout.splitlines():
            m = re.match(r"\s*(\S+) \((libc6,x86-64)[^)]*\) => (\S+)", line)
            if m:
                known.setdefault(m.group(1), m.group(3))
        opened = set()
        for rel in (MODULE, HELPER_EXE):
            binary = os.path.join(self.bundle, rel)
            with open(binary, "rb") as f:
                names = set(n.decode() for n in re.findall(rb"lib[A-Za-z0-9_+-]+\.so\.[0-9]+(?![0-9.])", f.read()))
            find_owners(known[soname] for soname in names - set(needed(binary)) if soname in known)
            for soname in sorted(names - set(needed(binary))):
                if soname not in known:
                    continue
                opened.add(soname)
                with self.subTest(binary=rel, library=soname):
                    owner = package_of(known[soname])
                    self.assertIn(owner, declared, "%s (from %s) is opened but not in Depends" % (soname, owner))
        # The module opens the X server's libraries: the check above did look at something.
        self.assertIn("libX11.so.6", opened)

    def test_depends_covers_the_gstreamer_elements_the_engine_makes(self):
        declared = depends_names(self.fields["Depends"])
        for element in ENGINE_ELEMENTS:
            with self.subTest(element=element):
                out = subprocess.run(["gst-inspect-1.0", element], capture_output=True, text=True)
                self.assertEqual(out.returncode, 0, "no element %s here: %s" % (element, out.stderr))
                filename = re.search(r"^\s*Filename\s+(\S+)", out.stdout, re.M)
                self.assertIsNotNone(filename, out.stdout[:400])
                owner = package_of(filename.group(1))
                self.assertIn(owner, declared, "%s comes from %s, not in Depends" % (element, owner))

    def test_ardour_indexes_the_extracted_bundle(self):
        # Ardour's own scanner, run as Ardour runs it, on the bundle where the package put it.
        scanners = sorted(glob.glob("/usr/lib/ardour*/ardour-vst3-scanner"))
        self.assertTrue(scanners, "Ardour's VST3 scanner is missing (scripts/setup installs ardour)")
        home = os.path.join(work(), "ardour-home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   LD_LIBRARY_PATH=os.path.dirname(scanners[-1]))
        # (In a sanitized build, with the sanitizer runtime the module takes from its host: foreignhost.)
        argv, env = foreignhost.command([scanners[-1], "-f", self.bundle], env)
        out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        caches = glob.glob(os.path.join(home, ".cache", "ardour*", "vst", "*.v3i"))
        self.assertEqual(len(caches), 1, out.stdout + out.stderr)
        info = ElementTree.parse(caches[0]).getroot()
        self.assertEqual(info.get("bundle"), self.bundle)
        plugins = info.findall("VST3Info")
        self.assertEqual(len(plugins), 1)
        found = plugins[0].attrib
        self.assertEqual((found["uid"], found["name"], found["vendor"], found["category"], found["version"]),
                         ("ABCDEF019182FAEB51764F7251766F72", "Quorvin", "Quorvin", "Fx", self.version))
        self.assertEqual((found["n_inputs"], found["n_outputs"]), ("2", "2"))

    def test_the_extracted_bundle_starts_its_own_engine(self):
        engine = os.path.join(self.bundle, HELPER_EXE)
        host = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, bufsize=1)
        log = []
        reader = threading.Thread(target=lambda: log.extend(line.rstrip("\n") for line in host.stderr), daemon=True)
        reader.start()
        launched = None
        try:
            host.stdin.write("load %s\n" % self.bundle)
            host.stdin.flush()
            self.assertEqual(host.stdout.readline().strip(), "loaded 0")
            host.stdin.write("prepare 0\n")
            host.stdin.flush()
            self.assertEqual(host.stdout.readline().strip(), "prepared 0")
            wait_until(lambda: CONNECTED in log, 30, "the engine's lease\n" + "\n".join(log))
            line = next(l for l in log if l.startswith(LAUNCHED))
            launched = int(line[len(LAUNCHED):].rstrip(")"))
            self.assertEqual(os.readlink("/proc/%d/exe" % launched), engine)
            status = request("GET", "/api/v1/status", timeout=5).json()
            self.assertEqual(status["app"], "Quorvin")
            self.assertEqual(status["engineClientCount"], 1)
            host.stdin.write("quit\n")
            host.stdin.flush()
            self.assertEqual(host.wait(30), 0, "\n".join(log))
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            if launched is not None:
                try:
                    os.kill(launched, 15)
                except ProcessLookupError:
                    pass


class InstallRules(unittest.TestCase):
    """`cmake --install` for every user (under a prefix) and for one user (~/.vst3)."""

    def install(self, *args, env=None):
        out = subprocess.run(["cmake", "--install", build_dir()] + list(args), capture_output=True, text=True,
                             env=dict(os.environ, **(env or {})))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out

    def assert_bundle(self, bundle):
        for rel in (MODULE, HELPER_EXE):
            self.assertTrue(os.path.isfile(os.path.join(bundle, rel)), rel)
        self.assertTrue(os.access(os.path.join(bundle, HELPER_EXE), os.X_OK))

    def test_system_install_goes_to_lib_vst3_under_the_prefix(self):
        prefix = os.path.join(work(), "system", "usr")
        self.install("--prefix", prefix)
        self.assert_bundle(os.path.join(prefix, "lib", "vst3", "Quorvin.vst3"))
        # Only the bundle: the user's component is installed only when asked for.
        self.assertEqual(os.listdir(prefix), ["lib"])
        self.assertEqual(os.listdir(os.path.join(prefix, "lib")), ["vst3"])

    def test_user_install_goes_to_the_home_vst3_folder_and_replaces_an_older_bundle(self):
        home = os.path.join(work(), "home")
        stale = os.path.join(home, ".vst3", "Quorvin.vst3", "Contents", "stale-file")
        os.makedirs(os.path.dirname(stale))
        open(stale, "w").close()
        other = os.path.join(home, ".vst3", "Other.vst3")
        os.makedirs(other)
        self.install("--component", "user", env={"HOME": home})
        bundle = os.path.join(home, ".vst3", "Quorvin.vst3")
        self.assert_bundle(bundle)
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.isdir(other))
        # The same bytes as the built bundle.
        for rel in (MODULE, HELPER_EXE):
            with open(os.path.join(bundle, rel), "rb") as a, \
                    open(os.path.join(build_dir(), "plugin", "VST3", "Quorvin.vst3", rel), "rb") as b:
                self.assertTrue(a.read() == b.read(), rel)

    def test_user_install_without_a_home_fails(self):
        work()  # the build tree behind its overlay, whatever this install would write
        env = dict(os.environ)
        env.pop("HOME", None)
        out = subprocess.run(["cmake", "--install", build_dir(), "--component", "user"], capture_output=True, text=True,
                             env=env)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("HOME is not set", out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
