"""Take upload and finalisation through the real engine, as a phone on the LAN sends them."""

import qvsandbox

qvsandbox.enter()

import hashlib
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import takefixtures as tf
from qvsandbox import Engine, Peer, request

TAKES = "/api/v1/takes"
UUID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
STAMP_RE = r"\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}"


class TakeUpload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine("--cli")
        cls.peer = Peer()
        home = os.environ["HOME"]
        cls.identity = qvsandbox.engine_identity(home)
        cls.folder = os.path.join(home, "Music", "Quorvin", "Recordings")
        cls.work = tempfile.mkdtemp(prefix="takes-")
        cls.auth = qvsandbox.identity_headers(cls.identity)

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        cls.peer.close()

    def setUp(self):
        self.lease_held = True
        self.renew_lease()
        self.before = set(tf.listing(self.folder))

    def tearDown(self):
        self.assertEqual([], [n for n in tf.listing(self.folder) if ".tmp" in n], "temporary files left behind")

    # ---- helpers ----------------------------------------------------------------------

    def renew_lease(self):
        self.assertEqual(200, request("POST", "/api/v1/engine-clients/register", {"clientId": "test-daw"}).status)

    def new_files(self):
        return sorted(set(tf.listing(self.folder)) - self.before)

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def curl_upload(self, meta, audio, headers=None, source=None, extra=()):
        """curl -F metadata=@... -F audio=@... from the LAN phone; returns (status, body text)."""
        if self.lease_held:
            self.renew_lease()  # a long table of cases outlives one 8 s lease on a loaded machine
        tag = uuid.uuid4().hex
        meta_path = self.write(tag + ".json", meta if isinstance(meta, (bytes, str)) else json.dumps(meta))
        audio_path = self.write(tag + ".wav", audio)
        cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "30"]
        if source:
            cmd += ["--interface", source]
        for key, value in (self.auth if headers is None else headers).items():
            cmd += ["-H", "%s: %s" % (key, value)]
        cmd += ["-F", "metadata=@%s;type=application/json" % meta_path,
                "-F", "audio=@%s;type=audio/wav" % audio_path]
        cmd += list(extra)
        cmd.append("http://%s:8080%s" % (Peer.LAN_ADDR, TAKES))
        out = self.peer.exec(cmd, stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
        text, _, code = out.rpartition("\n")
        return int(code), text

    def post_raw(self, body, content_type=None):
        """A multipart body built by hand, over loopback with the identity headers."""
        sock = socket.create_connection(("127.0.0.1", 8080), timeout=15)
        try:
            sock.sendall(tf.upload_head(self.identity, len(body), content_type=content_type) + body)
            status, headers, reply = tf.read_reply(sock)
            return status, reply.decode("utf-8", "replace"), headers
        finally:
            sock.close()

    def post_chunked(self, raw):
        """A chunked body built by hand, over loopback; the sender then closes its side."""
        head = tf.upload_head(self.identity, 0).replace(b"Content-Length: 0\r\n", b"Transfer-Encoding: chunked\r\n")
        sock = socket.create_connection(("127.0.0.1", 8080), timeout=15)
        try:
            sock.sendall(head + raw)
            sock.shutdown(socket.SHUT_WR)
            status, _, reply = tf.read_reply(sock)
            return status, reply.decode("utf-8", "replace")
        finally:
            sock.close()

    def assert_refused(self, status, text, code, error):
        self.assertEqual((code, {"error": error, "ok": False}), (status, json.loads(text)), text)
        self.assertEqual([], self.new_files())

    def assert_received(self, status, text, meta, audio, title_part=None, fmt=None):
        self.assertEqual(200, status, text)
        reply = json.loads(text)
        self.assertEqual(["message", "ok", "savedPath", "takeId"], list(reply))
        self.assertEqual(("received", True, meta["takeId"]), (reply["message"], reply["ok"], reply["takeId"]))
        wav = reply["savedPath"]
        self.assertEqual(self.folder, os.path.dirname(wav))
        base = os.path.basename(wav)[:-len(".wav")]
        title_part = title_part if title_part is not None else "Verse_2_"
        fmt = fmt or "48000Hz_16bit_mono"
        self.assertRegex(base, "^%s_%s_%s_%s$" % (STAMP_RE, re.escape(title_part), fmt, UUID_RE))
        self.assertEqual(sorted([base + ".json", base + ".wav"]), self.new_files())
        with open(wav, "rb") as f:
            self.assertEqual(audio, f.read())
        with open(os.path.join(self.folder, base + ".json"), encoding="utf-8") as f:
            self.assertEqual(tf.sidecar_text(meta), f.read())
        return wav

    # ---- the road of one take -------------------------------------------------------------

    def test_good_take_from_the_lan(self):
        audio = tf.sox_wav(os.path.join(self.work, "good.wav"))
        meta = tf.metadata_for(audio, title="Verse 2!", musicTiming={"anchors": [[0, 1.5, 48000, 7]], "b": True},
                               zExtra="kept", aFirst={"z": 1, "a": [3, {"y": 2, "x": 1}]}, singer="Zoë")
        # Earlier tests logged takes of the same title: this one is the next line.
        heard = self.engine.log_count("Take received: Verse 2! via Wi-Fi\n")
        started = time.time()
        status, text = self.curl_upload(meta, audio)
        finished = time.time()
        wav = self.assert_received(status, text, meta, audio)
        # The name carries the local time of the commit, to the second.
        stamp = time.mktime(time.strptime(os.path.basename(wav)[:19], "%Y-%m-%d_%H-%M-%S"))
        self.assertTrue(int(started) <= stamp <= finished, (started, stamp, finished))
        self.engine.wait_for_log("Take received: Verse 2! via Wi-Fi\n", count=heard + 1)
        with open(wav[:-4] + ".json", "rb") as f:
            raw = f.read()
        self.assertIn("Zoë".encode(), raw)
        self.assertFalse(raw.endswith(b"\n"))

    def test_formats_written_by_sox(self):
        cases = [
            (dict(bits=16, channels=1), {}, "48000Hz_16bit_mono"),
            (dict(bits=16, channels=2, rate=44100), {}, "44100Hz_16bit_stereo"),
            (dict(bits=24, channels=1, rate=96000), {}, "96000Hz_24bit_mono"),
            (dict(bits=24, channels=2), {}, "48000Hz_24bit_stereo"),
            (dict(bits=32, channels=1), {}, "48000Hz_32bit_mono"),
            (dict(bits=32, channels=2, floating=True), {"codec": "pcm_f32le"}, "48000Hz_32bit_stereo"),
        ]
        for sox_args, meta_args, fmt in cases:
            with self.subTest(fmt=fmt, **meta_args):
                self.before = set(tf.listing(self.folder))
                audio = tf.sox_wav(os.path.join(self.work, fmt + ".wav"), seconds=0.1, **sox_args)
                meta = tf.metadata_for(audio, title="Take %s" % fmt, rate=sox_args.get("rate", 48000),
                                       bits=sox_args["bits"], channels=sox_args["channels"], **meta_args)
                status, text = self.curl_upload(meta, audio)
                self.assert_received(status, text, meta, audio, title_part="Take_" + fmt, fmt=fmt)

    def test_titles_in_file_names(self):
        audio = tf.simple_wav()
        cases = [
            ("", "take"),
            (None, "Unknown_Take"),
            ("../../etc/passwd", "______etc_passwd"),
            ("a/b\\c..d", "a_b_c__d"),
            ("Zoë", "Zo__"),
            ("x" * 119 + "é", "x" * 119 + "_"),
            ("-_ok-_", "-_ok-_"),
        ]
        for title, expected in cases:
            with self.subTest(title=title):
                self.before = set(tf.listing(self.folder))
                meta = tf.metadata_for(audio, title=title)
                if title is None:
                    del meta["title"]
                status, text = self.curl_upload(meta, audio)
                self.assert_received(status, text, meta, audio, title_part=expected)
        self.engine.wait_for_log("Take received: Unknown_Take via Wi-Fi")

    # ---- refusals -------------------------------------------------------------------------

    def test_identity_digest_and_format_refusals(self):
        good = tf.simple_wav()
        invalid = "Invalid take identity, size or digest"
        wav_err = "Unsupported WAV format"

        def meta(**changes):
            m = tf.metadata_for(good)
            for key, value in changes.items():
                if value is KeyError:
                    del m[key]
                else:
                    m[key] = value
            return m

        sha = hashlib.sha256(good).hexdigest()
        pcm = b"\0\0" * 8

        def described(audio, **kw):
            return tf.metadata_for(audio, **kw)

        cases = [
            ("empty take id", meta(takeId=""), good, invalid),
            ("absent take id", meta(takeId=KeyError), good, invalid),
            ("129-byte take id", meta(takeId="t" * 129), good, invalid),
            ("63-digit digest", meta(sha256=sha[:63]), good, invalid),
            ("65-digit digest", meta(sha256=sha + "0"), good, invalid),
            ("size one short", meta(sizeBytes=len(good) - 1), good, invalid),
            ("size absent", meta(sizeBytes=KeyError), good, invalid),
            ("upper-case digest", meta(sha256=sha.upper()), good, "SHA-256 mismatch"),
            ("other digest", meta(sha256=hashlib.sha256(b"x").hexdigest()), good, "SHA-256 mismatch"),
        ]
        wav_cases = [
            ("8-bit", tf.simple_wav(bits=8), dict(bits=8)),
            ("3 channels", tf.simple_wav(channels=3), dict(channels=3)),
            ("7999 Hz", tf.simple_wav(rate=7999), dict(rate=7999)),
            ("384001 Hz", tf.simple_wav(rate=384001), dict(rate=384001)),
            ("header says stereo", tf.simple_wav(channels=2), {}),
            ("header says 44100 Hz", tf.simple_wav(rate=44100), {}),
            ("float without codec", tf.simple_wav(bits=32, tag=3), dict(bits=32)),
            ("extensible", tf.simple_wav(tag=0xFFFE), {}),
            ("wrong block align", tf.wav_bytes([tf.fmt_chunk(block_align=4), (b"data", pcm)]), {}),
            ("wrong byte rate", tf.wav_bytes([tf.fmt_chunk(byte_rate=1), (b"data", pcm)]), {}),
            ("short fmt chunk", tf.wav_bytes([(b"fmt ", tf.fmt_chunk()[1][:14]), (b"data", pcm)]), {}),
            ("not RIFF", b"RIFX" + good[4:], {}),
            ("not WAVE", good[:8] + b"AVI " + good[12:], {}),
            ("shorter than a header", good[:40], {}),
            ("zero-length data", tf.wav_bytes([tf.fmt_chunk(), (b"data", b"")]), {}),
            ("data before fmt", tf.wav_bytes([(b"data", pcm), tf.fmt_chunk()]), {}),
            ("no data chunk", tf.wav_bytes([tf.fmt_chunk(), (b"LIST", pcm * 2)]), {}),
            ("RIFF size all ones", tf.wav_bytes([tf.fmt_chunk(), (b"data", pcm)], riff_size=0xFFFFFFFF), {}),
            ("data size all ones", tf.wav_bytes([tf.fmt_chunk()]) + b"data\xff\xff\xff\xff" + pcm, {}),
            ("chunk size past the end", tf.wav_bytes([tf.fmt_chunk()]) + b"LIST\xf0\xff\xff\x7f" + pcm, {}),
            ("misaligned stereo data", tf.wav_bytes([tf.fmt_chunk(channels=2), (b"data", b"\0" * 10)]),
             dict(channels=2)),
            ("float codec for a 32-bit integer header", tf.simple_wav(bits=32, tag=1),
             dict(bits=32, codec="pcm_f32le")),
            ("float codec for a 16-bit float tag", tf.simple_wav(bits=16, tag=3), dict(bits=16, codec="pcm_f32le")),
        ]
        cases += [(name, described(audio, **kw), audio, wav_err) for name, audio, kw in wav_cases]
        for name, m, audio, error in cases:
            with self.subTest(name):
                status, text = self.curl_upload(m, audio)
                self.assert_refused(status, text, 400, error)

    def test_wav_walk_edge_cases_that_pass(self):
        pcm = bytes(range(16))
        cases = [
            ("LIST before fmt", tf.wav_bytes([(b"LIST", b"INFOISFT\x04\0\0\0sox\0"), tf.fmt_chunk(),
                                              (b"data", pcm)]), {}),
            ("odd chunk and its pad byte", tf.wav_bytes([tf.fmt_chunk(), (b"junk", b"abc"), (b"data", pcm)]), {}),
            ("trailing bytes after RIFF", tf.wav_bytes([tf.fmt_chunk(), (b"data", pcm)], trailing=b"tail"), {}),
            ("chunks after data", tf.wav_bytes([tf.fmt_chunk(), (b"data", pcm), (b"LIST", b"x")]), {}),
            ("8000 Hz", tf.simple_wav(rate=8000), {"rate": 8000}),
            ("384000 Hz", tf.simple_wav(rate=384000), {"rate": 384000}),
            ("float with codec", tf.simple_wav(bits=32, tag=3), {"bits": 32, "codec": "pcm_f32le"}),
            ("128-byte take id", tf.simple_wav(), {"takeId": "k" * 128}),
        ]
        for name, audio, args in cases:
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                take_id = args.pop("takeId", None)
                meta = tf.metadata_for(audio, **args)
                if take_id:
                    meta["takeId"] = take_id
                fmt = "%dHz_%dbit_mono" % (args.get("rate", 48000), args.get("bits", 16))
                status, text = self.curl_upload(meta, audio)
                self.assert_received(status, text, meta, audio, fmt=fmt)

    def test_multipart_shape_and_limits(self):
        audio = tf.simple_wav()
        meta = tf.metadata_for(audio)
        meta_bytes = json.dumps(meta).encode()
        mp, ap = tf.part("metadata", meta_bytes), tf.part("audio", audio, "audio/wav", "t.wav")
        padded = meta_bytes[:-1] + b" " * (65536 - len(meta_bytes)) + b"}"
        cases = [
            ("third part", [mp, ap, tf.part("extra", b"x")], 413, "Unknown or duplicate multipart field"),
            ("two metadata parts", [mp, mp, ap], 413, "Unknown or duplicate multipart field"),
            ("two audio parts", [mp, ap, ap], 413, "Unknown or duplicate multipart field"),
            ("part without a name", [(b"Content-Type: text/plain\r\n\r\n", b"x"), mp, ap], 413,
             "Unknown or duplicate multipart field"),
            ("metadata one byte over 64 KiB", [tf.part("metadata", padded + b" "), ap], 413, "Metadata exceeds 64 KiB"),
            ("only metadata", [mp], 400, "Incomplete upload"),
            ("empty audio", [mp, tf.part("audio", b"")], 400, "Incomplete upload"),
            ("empty metadata", [tf.part("metadata", b""), ap], 400, "Incomplete upload"),
            ("metadata is an array", [tf.part("metadata", b"[1, 2]"), ap], 400, "Invalid take metadata"),
            ("metadata is not JSON", [tf.part("metadata", b"{nope"), ap], 400, "Invalid take metadata"),
            ("sample rate as text", [tf.part("metadata", json.dumps(dict(meta, sampleRate="48000")).encode()), ap],
             400, "Invalid take metadata"),
            ("take id as a number", [tf.part("metadata", json.dumps(dict(meta, takeId=7)).encode()), ap], 400,
             "Invalid take metadata"),
            ("deeply nested metadata", [tf.part("metadata", (json.dumps(meta)[:-1] + ', "n": ' + "[" * 30000
                                                              + "]" * 30000 + "}").encode()), ap], 400,
             "Invalid take metadata"),
        ]
        for name, parts, code, error in cases:
            with self.subTest(name):
                status, text, _ = self.post_raw(tf.multipart(parts))
                self.assert_refused(status, text, code, error)

        # Not multipart at all, and a body without its closing boundary.
        status, text, _ = self.post_raw(b'{"a": 1}', content_type="application/json")
        self.assert_refused(status, text, 400, "Must be multipart/form-data")
        status, text, _ = self.post_raw(tf.multipart([mp, ap])[:-8])
        self.assert_refused(status, text, 400, "Incomplete upload")

        # Audio first, and a metadata part of exactly 64 KiB, are both fine.
        for name, parts in (("audio first", [ap, mp]), ("64 KiB metadata", [tf.part("metadata", padded), ap])):
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                fresh = tf.metadata_for(audio)
                body_meta = json.dumps(fresh).encode()
                if name == "64 KiB metadata":
                    body_meta = body_meta[:-1] + b" " * (65536 - len(body_meta)) + b"}"
                    self.assertEqual(65536, len(body_meta))
                parts = [tf.part("metadata", body_meta) if p is mp or p[1] is padded else p for p in parts]
                status, text, _ = self.post_raw(tf.multipart(parts))
                self.assert_received(status, text, fresh, audio)

    def test_body_framings(self):
        """Bodies framed as other clients frame them are all stored byte for byte; framing the
        parser cannot accept is refused with nothing stored."""
        # Audio that holds most of a delimiter, again and again, and a delimiter's tail.
        lookalike = ("\r\n--" + tf.BOUNDARY[:-1]).encode() + b"\x00"
        audio = tf.wav_bytes([tf.fmt_chunk(), (b"data", lookalike * 40 + b"\r\n--" + b"\x00\x00")])
        delimiter = b"--" + tf.BOUNDARY.encode()

        def body(meta, **changes):
            raw = tf.take_body(meta, audio)
            if changes.get("padding"):
                raw = raw.replace(delimiter + b"\r\n", delimiter + b" \t \r\n")
            if changes.get("lower"):
                raw = raw.replace(b"Content-Disposition: form-data; name=\"metadata\"",
                                  b"content-DISPOSITION:form-data;name=metadata")
            return changes.get("preamble", b"") + raw + changes.get("epilogue", b"")

        quoted = 'multipart/form-data; charset=utf-8; BOUNDARY="%s"' % tf.BOUNDARY
        cases = [
            ("preamble", dict(preamble=b"This is the preamble.\r\n"), None),
            ("epilogue", dict(epilogue=b"\r\nsome epilogue"), None),
            ("padding after delimiters", dict(padding=True), None),
            ("header names in other cases, unquoted name", dict(lower=True), None),
            ("quoted boundary among parameters", {}, quoted),
        ]
        for name, changes, content_type in cases:
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                meta = tf.metadata_for(audio)
                status, text, _ = self.post_raw(body(meta, **changes), content_type=content_type)
                self.assert_received(status, text, meta, audio)

        with self.subTest("chunked, as curl sends it"):
            self.before = set(tf.listing(self.folder))
            meta = tf.metadata_for(audio)
            status, text = self.curl_upload(meta, audio, extra=["-H", "Transfer-Encoding: chunked"])
            self.assert_received(status, text, meta, audio)

        # Chunks cut anywhere, delimiters included, with extensions and trailers.
        def chunked(raw, sizes, extension=b"", trailer=b""):
            out, at, i = b"", 0, 0
            while at < len(raw):
                n = sizes[i % len(sizes)]
                out += b"%x%s\r\n" % (n if at + n <= len(raw) else len(raw) - at, extension) + raw[at:at + n] + b"\r\n"
                at, i = at + n, i + 1
            return out + b"0\r\n" + trailer + b"\r\n"

        chunk_cases = [
            ("one byte at a time", dict(sizes=[1])),
            ("odd sizes", dict(sizes=[7, 300, 13, 4096, 1])),
            ("extensions and trailers", dict(sizes=[100], extension=b";name=value", trailer=b"X-Sum: 1\r\n")),
        ]
        for name, args in chunk_cases:
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                meta = tf.metadata_for(audio)
                status, text = self.post_chunked(chunked(tf.take_body(meta, audio), **args))
                self.assert_received(status, text, meta, audio)
        meta = tf.metadata_for(audio)
        good = chunked(tf.take_body(meta, audio), [500])
        for name, raw in (("size that is not hex", good.replace(b"1f4\r\n", b"1fz\r\n", 1)),
                          ("chunk longer than its size", good.replace(b"1f4\r\n", b"1f3\r\n", 1)),
                          ("size line beyond 1 KiB", b"1" + b" " * 2000 + b"\r\n" + good),
                          ("no last chunk", good[:-5])):
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                status, text = self.post_chunked(raw)
                self.assert_refused(status, text, 400, "Incomplete upload")

        meta = tf.metadata_for(audio)
        huge_headers = tf.multipart([(b"X-Filler: " + b"f" * 20000 + b"\r\n\r\n", b"x"),
                                     tf.part("metadata", json.dumps(meta).encode()), tf.part("audio", audio)])
        refusals = [
            ("garbage after a delimiter", tf.take_body(meta, audio).replace(delimiter + b"\r\n", delimiter + b"x\r\n", 1)),
            ("part headers beyond 16 KiB", huge_headers),
            ("no delimiter at all", b"just some bytes"),
            ("empty body", b""),
        ]
        for name, raw in refusals:
            with self.subTest(name):
                self.before = set(tf.listing(self.folder))
                status, text, _ = self.post_raw(raw)
                self.assert_refused(status, text, 400, "Incomplete upload")
        with self.subTest("boundary missing from the type"):
            status, text, _ = self.post_raw(tf.take_body(meta, audio), content_type="multipart/form-data")
            self.assert_refused(status, text, 400, "Incomplete upload")

    def test_requests_after_an_upload_on_one_connection(self):
        """A client that sends its next requests right behind an upload body, on the same
        connection, gets every reply in order."""
        audio = tf.simple_wav(frames=300000)
        metas = [tf.metadata_for(audio) for _ in range(2)]
        bodies = [tf.take_body(meta, audio) for meta in metas]
        status_request = b"GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
        sock = socket.create_connection(("127.0.0.1", 8080), timeout=15)
        try:
            sock.sendall(tf.upload_head(self.identity, len(bodies[0])) + bodies[0] + status_request
                         + tf.upload_head(self.identity, len(bodies[1])) + bodies[1])
            replies = tf.read_replies(sock, 3)
        finally:
            sock.close()
        self.assertEqual([200, 200, 200], [status for status, _, _ in replies], replies)
        for meta, (_, _, reply) in zip(metas, (replies[0], replies[2])):
            self.assertEqual(("received", meta["takeId"]), (json.loads(reply)["message"], json.loads(reply)["takeId"]))
        self.assertIn("networkCandidates", json.loads(replies[1][2]))

    def test_body_above_the_payload_limit_is_refused_before_reading(self):
        sock = tf.open_upload(self.identity, 1073807361)
        try:
            status, headers, body = tf.read_reply(sock)
        finally:
            sock.close()
        self.assertEqual((413, {"error": "Audio exceeds 1 GiB", "ok": False}), (status, json.loads(body)))
        self.assertEqual("close", headers.get("connection"))

    def test_guard_on_the_upload_route(self):
        audio = tf.simple_wav()
        meta = tf.metadata_for(audio)
        status, text = self.curl_upload(meta, audio, headers={})
        self.assert_refused(status, text, 401, "Invalid or expired pairing token")
        wrong = dict(self.auth, **{"X-Quorvin-Pairing-Token": "0" * 32})
        status, text = self.curl_upload(meta, audio, headers=wrong)
        self.assert_refused(status, text, 401, "Invalid or expired pairing token")
        status, text = self.curl_upload(meta, audio, source=Peer.PUBLIC_ADDR)
        self.assertEqual((403, "Private LAN access only"), (status, text))
        request("POST", "/api/v1/engine-clients/unregister", {"clientId": "test-daw"})
        self.lease_held = False
        try:
            status, text = self.curl_upload(meta, audio)
            self.assert_refused(status, text, 409, "Load Quorvin in your DAW")
        finally:
            self.lease_held = True
            self.renew_lease()

    # ---- duplicates -------------------------------------------------------------------------

    def test_duplicates(self):
        audio = tf.sox_wav(os.path.join(self.work, "dup.wav"), seconds=0.05)
        meta = tf.metadata_for(audio, title="Dup take")
        status, text = self.curl_upload(meta, audio)
        wav = self.assert_received(status, text, meta, audio, title_part="Dup_take")
        stored = tf.listing(self.folder)

        status, text = self.curl_upload(meta, audio)
        self.assertEqual(200, status, text)
        self.assertEqual({"message": "already_received", "ok": True, "savedPath": wav, "takeId": meta["takeId"]},
                         json.loads(text))
        self.assertEqual(stored, tf.listing(self.folder))

        other = tf.simple_wav(frames=100)
        status, text = self.curl_upload(dict(tf.metadata_for(other), takeId=meta["takeId"]), other)
        self.assertEqual((400, {"error": "Take ID already belongs to different audio", "ok": False}),
                         (status, json.loads(text)))
        self.assertEqual(stored, tf.listing(self.folder))

        # The listener heard of the take once: the line of a take stored after the two repeats
        # shows that they have been handled.
        barrier = tf.simple_wav(frames=24)
        barrier_meta = tf.metadata_for(barrier, title="Dup barrier")
        self.before = set(tf.listing(self.folder))
        status, text = self.curl_upload(barrier_meta, barrier)
        self.assert_received(status, text, barrier_meta, barrier, title_part="Dup_barrier")
        self.engine.wait_for_log("Take received: Dup barrier via Wi-Fi\n")
        self.assertEqual(1, self.engine.log_count("Take received: Dup take via Wi-Fi\n"))

        # Once its WAV file is gone the sidecar no longer counts: the take is stored anew.
        os.remove(wav)
        self.before = set(tf.listing(self.folder))
        status, text = self.curl_upload(meta, audio)
        self.assert_received(status, text, meta, audio, title_part="Dup_take")

    def test_stray_json_files_do_not_stop_commits(self):
        audio = tf.simple_wav(frames=32)
        meta = tf.metadata_for(audio)
        strays = {
            "array.json": "[1, 2, 3]",
            "number-id.json": json.dumps({"takeId": 5, "sha256": "x"}),
            "number-sha.json": json.dumps({"takeId": meta["takeId"], "sha256": 7}),
            "broken.json": "{not json",
            "text.json": '"just text"',
        }
        for name, text in strays.items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
            with open(os.path.join(self.folder, name[:-5] + ".wav"), "wb") as f:
                f.write(audio)
        try:
            self.before = set(tf.listing(self.folder))
            status, text = self.curl_upload(meta, audio)
            self.assert_received(status, text, meta, audio)
        finally:
            for name in strays:
                os.remove(os.path.join(self.folder, name))
                os.remove(os.path.join(self.folder, name[:-5] + ".wav"))

    # ---- transfers in flight and broken connections -------------------------------------

    def wait_for_temp_files(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            temps = [n for n in tf.listing(self.folder) if n.endswith(".audio.tmp")]
            if len(temps) == count:
                return temps
            time.sleep(0.02)
        self.fail("expected %d temporary uploads, found %s" % (count, tf.listing(self.folder)))

    def test_four_transfers_in_flight_and_a_fifth_refused(self):
        audio = tf.simple_wav(frames=2000)
        metas = [tf.metadata_for(audio, title="Held %d" % i) for i in range(4)]
        bodies = [tf.take_body(m, audio) for m in metas]
        socks = []
        try:
            for body in bodies:
                sock = tf.open_upload(self.identity, len(body))
                sock.sendall(body[:len(body) // 2])
                socks.append(sock)
            self.wait_for_temp_files(4)

            # The multipart test comes first, then the transfer limit.
            status, text, _ = self.post_raw(b"{}", content_type="application/json")
            self.assertEqual((400, {"error": "Must be multipart/form-data", "ok": False}), (status, json.loads(text)))
            fifth = tf.metadata_for(audio, title="Fifth")
            status, text, headers = self.post_raw(tf.take_body(fifth, audio))
            self.assertEqual((503, {"error": "Too many transfers; retry shortly", "ok": False}),
                             (status, json.loads(text)))
            # Its body was read and dropped: one reply, and the connection stays usable.
            self.assertNotEqual("close", headers.get("connection"))
            # A phone sending a large body still reads its refusal.
            big = tf.simple_wav(frames=1500000)
            status, text = self.curl_upload(tf.metadata_for(big), big)
            self.assertEqual((503, {"error": "Too many transfers; retry shortly", "ok": False}),
                             (status, json.loads(text)))

            # One finishes; a new one is accepted at once.
            socks[0].sendall(bodies[0][len(bodies[0]) // 2:])
            status, _, reply = tf.read_reply(socks[0])
            self.assertEqual(200, status, reply)
            status, text, _ = self.post_raw(tf.take_body(fifth, audio))
            self.assertEqual(200, status, text)
        finally:
            for sock in socks:
                sock.close()
        # The three that were cut off mid-body leave nothing behind.
        self.wait_for_temp_files(0)
        names = self.new_files()
        self.assertEqual(4, len(names), names)
        self.assertTrue(all("Held_0" in n or "Fifth" in n for n in names), names)

    def test_client_disconnecting_mid_body(self):
        audio = tf.simple_wav(frames=200000)
        body = tf.take_body(tf.metadata_for(audio), audio)
        for cut in (10, len(body) // 3, len(body) - 5):
            with self.subTest(cut=cut):
                sock = tf.open_upload(self.identity, len(body))
                sock.sendall(body[:cut])
                self.wait_for_temp_files(1)
                sock.close()
                self.wait_for_temp_files(0)
                self.assertEqual([], self.new_files())

    def test_concurrent_uploads_all_stored_once(self):
        # Eight phones at once: some are refused with 503, every accepted one is stored exactly once.
        audios = [tf.simple_wav(frames=20000 + i) for i in range(8)]
        metas = [tf.metadata_for(a, title="Par %d" % i) for i, a in enumerate(audios)]
        results = [None] * 8

        def send(i):
            results[i] = self.post_raw(tf.take_body(metas[i], audios[i]))

        threads = [threading.Thread(target=send, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stored = [i for i, r in enumerate(results) if r[0] == 200]
        self.assertTrue(all(r[0] in (200, 503) for r in results), [r[:2] for r in results])
        self.assertGreaterEqual(len(stored), 1)
        self.assertEqual(2 * len(stored), len(self.new_files()))
        for i in stored:
            with open(json.loads(results[i][1])["savedPath"], "rb") as f:
                self.assertEqual(audios[i], f.read())


if __name__ == "__main__":
    unittest.main()
