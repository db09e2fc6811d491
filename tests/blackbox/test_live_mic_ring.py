"""The Live Mic ring file's place (in memory: the user's runtime folder, else /dev/shm), its
creation rules (private folder and file, no symbolic links, owner and mode checked before
mapping) in either place, and the receiver's permanent UDP socket, each through a fresh
engine."""

import qvsandbox

qvsandbox.enter()

import json
import os
import shutil
import socket
import stat
import struct
import unittest

from qvlive import (RING_SIZE, Phone, Ring, filesystem_type, live_status, register_lease, remove_runtime_folder,
                    restore_runtime_folder, ring_folder, ring_path, runtime_folder)
from qvsandbox import Engine, Peer

PORT_RANGE = "/proc/sys/net/ipv4/ip_local_port_range"


def remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def clear_ring_folder():
    remove(ring_folder())


def mapped_files(pid):
    """The files process pid has mapped into its memory."""
    with open("/proc/%d/maps" % pid) as f:
        return {fields[5] for fields in (line.rstrip("\n").split(maxsplit=5) for line in f) if len(fields) == 6}


class RingPlace(unittest.TestCase):
    """The engine puts the ring in memory: in the user's runtime folder when that is really the
    user's, otherwise in /dev/shm, and nowhere else."""

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(restore_runtime_folder)

    def test_runtime_folder_or_shared_memory(self):
        uid = os.getuid()
        in_runtime = "/run/user/%d/quorvin" % uid
        in_shm = "/dev/shm/quorvin-%d" % uid

        def other_owner():
            os.chown(runtime_folder(), 65534, 65534)

        def symbolic_link():
            remove_runtime_folder()
            os.symlink("/tmp", runtime_folder())

        for case, prepare, expected in [
            ("runtime folder", lambda: None, in_runtime),
            ("no runtime folder", remove_runtime_folder, in_shm),
            ("runtime folder mode 0755", lambda: os.chmod(runtime_folder(), 0o755), in_shm),
            ("runtime folder of another user", other_owner, in_shm),
            ("runtime folder is a symbolic link", symbolic_link, in_shm),
        ]:
            with self.subTest(case=case):
                restore_runtime_folder()
                remove(in_shm)
                prepare()
                engine = Engine("--cli")
                try:
                    engine.wait_for_log("[Live Mic] Shared memory initialized: %s/LiveMicRingBuffer "
                                        "(192240 bytes, version 3)" % expected)
                    # What the engine says is what it did: the ring it has mapped is there.
                    self.assertIn(os.path.join(expected, "LiveMicRingBuffer"), mapped_files(engine.proc.pid))
                finally:
                    engine.stop()
                self.assertEqual("tmpfs", filesystem_type(expected))
                info = os.lstat(expected)
                self.assertEqual((True, 0o700, uid), (stat.S_ISDIR(info.st_mode), stat.S_IMODE(info.st_mode),
                                                     info.st_uid))
                other = in_shm if expected == in_runtime else in_runtime
                self.assertFalse(os.path.lexists(other))
                self.assertFalse(os.path.lexists("/tmp/quorvin-%d" % uid))


class RingFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def setUp(self):
        clear_ring_folder()

    def run_engine(self):
        engine = Engine("--cli")
        self.addCleanup(engine.stop)
        self.assertEqual(200, register_lease().status)
        phone = Phone(self.peer)
        self.addCleanup(phone.close)
        return engine, phone

    def assert_no_ring(self, engine, phone):
        status, text = phone.start()
        self.assertEqual(503, status, text)
        self.assertEqual({"error": "Could not bind UDP socket", "ok": False}, json.loads(text))
        out = engine.output()
        self.assertNotIn("Shared memory", out)
        self.assertNotIn("ERROR", out)
        s = live_status()
        self.assertEqual((False, 0, 0), (s["ipcValid"], s["ipcVersion"], s["ipcFileSize"]))

    def test_fresh_folder_and_file_are_private(self):
        engine, phone = self.run_engine()
        engine.wait_for_log("[Live Mic] Shared memory initialized: %s (192240 bytes, version 3)" % ring_path())
        folder = os.lstat(ring_folder())
        self.assertTrue(stat.S_ISDIR(folder.st_mode))
        self.assertEqual(0o700, stat.S_IMODE(folder.st_mode))
        info = os.lstat(ring_path())
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual((0o600, RING_SIZE, os.getuid()), (stat.S_IMODE(info.st_mode), info.st_size, info.st_uid))
        status, text = phone.start()
        self.assertEqual(200, status, text)

    def test_existing_file_of_another_size_is_resized_and_initialised(self):
        os.mkdir(ring_folder(), 0o700)
        with open(ring_path(), "wb") as f:
            f.write(b"\xff" * 1000)
        os.chmod(ring_path(), 0o600)
        engine, phone = self.run_engine()
        engine.wait_for_log("[Live Mic] Shared memory initialized: ")
        self.assertEqual(RING_SIZE, os.path.getsize(ring_path()))
        ring = Ring()
        try:
            h = ring.header()
            self.assertEqual((b"QVLM", 3, 0, 0, 3840, 960, -100.0, 48000, 0, 0, ""),
                             (h["magic"], h["version"], h["activeFlag"], h["writeIndex"], h["targetFrames"],
                              h["pluginSafetyFrames"], h["currentRmsDb"], h["hostSampleRate"], h["latencyTrimCount"],
                              h["lastReadMs"], h["activeRoute"]))
            # The padding and the reserved field at 148 are not written: still the old bytes
            # where the old file had any, zero beyond it.
            self.assertEqual(b"\xff" * 7, bytes(ring.map[33:40]))
            self.assertEqual(b"\xff" * 4, bytes(ring.map[148:152]))
            self.assertEqual(b"\0" * 4, bytes(ring.map[RING_SIZE - 4:RING_SIZE]))
        finally:
            ring.close()
        self.assertEqual(200, phone.start()[0])

    def test_refused_places(self):
        elsewhere = "/tmp/elsewhere"

        def folder_mode_0755():
            os.mkdir(ring_folder(), 0o755)
            os.chmod(ring_folder(), 0o755)

        def file_mode_0644():
            os.mkdir(ring_folder(), 0o700)
            with open(ring_path(), "wb") as f:
                f.write(b"x" * 10)
            os.chmod(ring_path(), 0o644)

        def file_is_symlink():
            os.mkdir(ring_folder(), 0o700)
            with open(elsewhere, "wb") as f:
                f.write(b"keep")
            os.chmod(elsewhere, 0o600)
            os.symlink(elsewhere, ring_path())

        def dangling_symlink():
            os.mkdir(ring_folder(), 0o700)
            os.symlink(elsewhere + "-new", ring_path())

        def folder_is_symlink():
            os.mkdir(elsewhere + "-dir", 0o700)
            os.symlink(elsewhere + "-dir", ring_folder())

        def folder_of_another_user():
            os.mkdir(ring_folder(), 0o700)
            os.chown(ring_folder(), 65534, 65534)

        def file_of_another_user():
            os.mkdir(ring_folder(), 0o700)
            with open(ring_path(), "wb") as f:
                f.write(b"x")
            os.chmod(ring_path(), 0o600)
            os.chown(ring_path(), 65534, 65534)

        def file_is_a_folder():
            os.mkdir(ring_folder(), 0o700)
            os.mkdir(ring_path(), 0o700)

        for prepare in [folder_mode_0755, file_mode_0644, file_is_symlink, dangling_symlink, folder_is_symlink,
                        folder_of_another_user, file_of_another_user, file_is_a_folder]:
            with self.subTest(case=prepare.__name__):
                clear_ring_folder()
                for path in (elsewhere, elsewhere + "-new"):
                    if os.path.lexists(path):
                        os.unlink(path)
                if os.path.isdir(elsewhere + "-dir"):
                    shutil.rmtree(elsewhere + "-dir")
                prepare()
                before = {p: os.lstat(p) for p in (ring_folder(), ring_path()) if os.path.lexists(p)}
                engine, phone = self.run_engine()
                self.assert_no_ring(engine, phone)
                engine.stop()
                # Nothing was changed, nothing was followed.
                for path, info in before.items():
                    now = os.lstat(path)
                    self.assertEqual((info.st_mode, info.st_uid, info.st_size), (now.st_mode, now.st_uid, now.st_size))
                self.assertFalse(os.path.lexists(elsewhere + "-new"))
                if os.path.exists(elsewhere):
                    with open(elsewhere, "rb") as f:
                        self.assertEqual(b"keep", f.read())
                if os.path.isdir(elsewhere + "-dir"):
                    self.assertEqual([], os.listdir(elsewhere + "-dir"))


class RingFileInSharedMemory(RingFile):
    """The same rules where the user has no runtime folder and the ring goes to /dev/shm, which
    every user may write: a folder that another user made there first is refused."""

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(restore_runtime_folder)
        remove_runtime_folder()
        assert ring_folder().startswith("/dev/shm/"), ring_folder()
        super().setUpClass()


class UdpSocket(unittest.TestCase):
    """With the ephemeral range reduced to one port that another program holds, the receiver
    falls back to 8081; with 8081 held too it has no socket and refuses sessions."""

    @classmethod
    def setUpClass(cls):
        cls.peer = Peer()

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()

    def engine_with_ports_held(self, ports):
        clear_ring_folder()
        with open(PORT_RANGE) as f:
            saved = f.read().split()
        holders = []
        try:
            with open(PORT_RANGE, "w") as f:
                f.write("40000 40000")
            for port in ports:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("0.0.0.0", port))
                holders.append(s)
            engine = Engine("--cli")
        finally:
            with open(PORT_RANGE, "w") as f:
                f.write(" ".join(saved))
        self.addCleanup(engine.stop)
        for s in holders:
            self.addCleanup(s.close)
        self.assertEqual(200, register_lease().status)
        phone = Phone(self.peer)
        self.addCleanup(phone.close)
        return engine, phone

    def test_fallback_port(self):
        engine, phone = self.engine_with_ports_held([40000])
        self.assertIn("[LiveMicReceiver] Permanent UDP socket bound to fallback port 8081\n", engine.output())
        status, text = phone.start()
        self.assertEqual(200, status, text)
        self.assertEqual(8081, json.loads(text)["udpPort"])

    def test_no_socket_refuses_sessions(self):
        engine, phone = self.engine_with_ports_held([40000, 8081])
        out = engine.output()
        self.assertIn("[LiveMicReceiver] ERROR: Could not bind permanent UDP socket!\n", out)
        self.assertNotIn("Receive thread started", out)
        status, text = phone.start()
        self.assertEqual(503, status, text)
        self.assertEqual({"error": "Could not bind UDP socket", "ok": False}, json.loads(text))
        self.assertFalse(live_status()["active"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
