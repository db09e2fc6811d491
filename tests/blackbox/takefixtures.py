"""Take uploads as the phone sends them: WAV fixtures, metadata and multipart bodies."""

import hashlib
import json
import os
import socket
import struct
import subprocess
import uuid

BOUNDARY = "qv-take-boundary-7f3a"


def sox_wav(path, rate=48000, bits=16, channels=1, seconds=0.25, floating=False):
    """A real WAV file written by sox (plain PCM or IEEE float header, never extensible)."""
    cmd = ["sox", "-n", "-t", "wavpcm", "-r", str(rate), "-b", str(bits), "-c", str(channels)]
    if floating:
        cmd[cmd.index("-b"):cmd.index("-b")] = ["-e", "floating-point"]
    cmd += [path, "synth", str(seconds), "sine", "440"]
    subprocess.run(cmd, check=True)
    with open(path, "rb") as f:
        return f.read()


def fmt_chunk(tag=1, channels=1, rate=48000, bits=16, block_align=None, byte_rate=None, extra=b""):
    if block_align is None:
        block_align = bits // 8 * channels
    if byte_rate is None:
        byte_rate = block_align * rate
    return b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, byte_rate, block_align, bits) + extra


def wav_bytes(chunks, riff_size=None, trailing=b""):
    """A RIFF/WAVE file from (id, payload) chunks; odd payloads get their pad byte."""
    body = b"WAVE"
    for cid, payload in chunks:
        body += cid + struct.pack("<I", len(payload)) + payload
        if len(payload) % 2:
            body += b"\0"
    size = len(body) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body + trailing


def simple_wav(rate=48000, bits=16, channels=1, frames=64, tag=1):
    data = bytes((i * 7) & 0xFF for i in range(frames * bits // 8 * channels))
    return wav_bytes([fmt_chunk(tag, channels, rate, bits), (b"data", data)])


def metadata_for(audio, title="Verse 2!", rate=48000, bits=16, channels=1, codec=None, **extra):
    meta = {
        "takeId": str(uuid.uuid4()),
        "title": title,
        "sampleRate": rate,
        "bitDepth": bits,
        "channels": channels,
        "sizeBytes": len(audio),
        "sha256": hashlib.sha256(audio).hexdigest(),
        "durationMs": 250,
        "createdAt": "2025-03-07T14:05:09Z",
    }
    if codec is not None:
        meta["codec"] = codec
    meta.update(extra)
    return meta


def part(name, data, content_type="application/octet-stream", filename=None):
    disposition = 'form-data; name="%s"' % name
    if filename:
        disposition += '; filename="%s"' % filename
    head = "Content-Disposition: %s\r\nContent-Type: %s\r\n\r\n" % (disposition, content_type)
    return head.encode(), data


def multipart(parts, boundary=BOUNDARY):
    out = b""
    for head, data in parts:
        out += b"--" + boundary.encode() + b"\r\n" + head + data + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n"


def take_body(meta, audio):
    meta_bytes = meta if isinstance(meta, bytes) else json.dumps(meta).encode()
    return multipart([part("metadata", meta_bytes, "application/json"),
                      part("audio", audio, "audio/wav", "take.wav")])


def sidecar_text(meta):
    """The sidecar as the engine must write it: sorted keys, 4 spaces, UTF-8, no final newline."""
    return json.dumps(meta, sort_keys=True, indent=4, ensure_ascii=False)


def upload_head(identity, length, path="/api/v1/takes", content_type=None, extra="", host="127.0.0.1:8080"):
    """host: the engine's address as the client connects to it."""
    content_type = content_type or "multipart/form-data; boundary=" + BOUNDARY
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
            "X-Quorvin-Desktop-Id: %s\r\nX-Quorvin-Pairing-Token: %s\r\n%s\r\n"
            % (path, host, content_type, length, identity["desktopId"], identity["pairingToken"], extra)).encode()


def read_reply(sock, timeout=15):
    """Reads one HTTP reply (headers and a Content-Length body) from a socket."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if len(body) > length:
        raise AssertionError("more than one reply: %r" % data)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def read_replies(sock, count, timeout=15):
    """Reads `count` HTTP replies in a row (headers and Content-Length bodies) from one socket."""
    sock.settimeout(timeout)
    data = b""
    replies = []
    while len(replies) < count:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return replies
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(data) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        replies.append((int(lines[0].split()[1]), headers, data[:length]))
        data = data[length:]
    return replies


def open_upload(identity, body_length, host="127.0.0.1", port=8080):
    sock = socket.create_connection((host, port), timeout=10)
    sock.sendall(upload_head(identity, body_length, host="%s:%d" % (host, port)))
    return sock


def listing(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def folder_faults(folder, known, committed_only=False):
    """What is wrong in a recordings folder after a crash: a WAV under its final name that is not
    a whole take (one of the `known` digests), a sidecar without its WAV or that does not describe
    it, a name that is neither a take's nor a temporary. With committed_only (after a restart's
    sweep) also a WAV without its sidecar, and any temporary."""
    faults = []
    names = set(os.listdir(folder))
    for name in sorted(names):
        path = os.path.join(folder, name)
        if name.endswith(".wav"):
            if digest_of(path) not in known:
                faults.append("a WAV under its final name is not a whole take: " + name)
            if committed_only and name[:-4] + ".json" not in names:
                faults.append("a WAV without its sidecar: " + name)
        elif name.endswith(".json"):
            with open(path, encoding="utf-8") as f:
                meta = json.load(f)
            wav = path[:-5] + ".wav"
            if not os.path.exists(wav):
                faults.append("sidecar without its WAV file: " + name)
            elif (meta["sha256"], meta["sizeBytes"]) != (digest_of(wav), os.path.getsize(wav)):
                faults.append("sidecar that does not describe its WAV file: " + name)
        elif ".tmp" not in name:
            faults.append("unexpected file " + name)
        elif committed_only:
            faults.append("a temporary left after the sweep: " + name)
    return faults
