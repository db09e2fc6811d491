"""The remote end of the WebRTC tests: an aiortc peer driven by JSON lines.

Commands arrive on standard input, one JSON object a line; events leave on standard output the
same way. The peer answers offers, opens the pre-negotiated channels with the same ids, reports
what arrives (with SHA-256 digests), records the decrypted RTP packets and the SCTP delivery
flags it sees, and sends on request.

  {"cmd": "offer", "sdp": ..., "channels": [{"label", "id", "ordered", "maxRetransmits", "protocol"}],
   "echo": bool}                                   -> {"event": "answer", "sdp": ...}
  {"cmd": "send", "label": ..., "kind": "text"|"binary", "size": n, "seed": k}  -> {"event": "sent"}
  {"cmd": "rtp"}      -> {"event": "rtp", "packets": [{"ssrc", "seq", "ts", "pt", "marker", "ext", "payload"}]}
  {"cmd": "sctp"}     -> {"event": "sctp", "streams": {"<id>": {"ordered": n, "unordered": n}}}
  {"cmd": "text", "label": ..., "text": ...}                               -> {"event": "sent"}
  {"cmd": "bytes", "label": ..., "hex": [...]}   one binary message per item -> {"event": "sent"}
  {"cmd": "file", "label": ..., "path", "offset", "length", "chunk", "buffer"}
                      the file's bytes [offset, offset + length) in messages of `chunk` bytes,
                      queueing while the channel buffers less than `buffer` bytes (as a browser
                      client does with bufferedAmount and bufferedamountlow) -> {"event": "sent"}
  {"cmd": "upload", same members, "window"}
                      a singer's take transfer: as "file", but with at most `window` bytes sent
                      and not yet acknowledged by a "take_ack" of the engine. The acknowledgements
                      are consumed here, not reported one by one. Ends at the acknowledgement of
                      the last byte, an "error" message (reported as usual) or the channel's close
                      -> {"event": "uploaded", "offset": last acknowledged offset, "complete": bool}
  {"cmd": "close"}    -> {"event": "closed"}
  {"cmd": "quit"}
Events on their own: {"event": "state", "state"}, {"event": "open", "label", "id", ...},
{"event": "channel_closed", "label"}, {"event": "message", "label", "kind", "size", "sha256"}
(text messages up to 4096 bytes also carry "text").
"""

import asyncio
import hashlib
import json
import socket
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport
from aiortc.rtcsctptransport import RTCSctpTransport

SCTP_DATA_UNORDERED = 0x04

rtp_packets = []
sctp_streams = {}


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def payload(kind, size, seed):
    if kind == "text":
        return "".join(chr(ord("a") + (i + seed) % 26) for i in range(size))
    return bytes((i * 7 + seed) % 251 for i in range(size))


_original_rtp = RTCDtlsTransport._handle_rtp_data


async def _record_rtp(self, data, arrival_time_ms):
    if len(data) >= 12:
        first, second = data[0], data[1]
        csrc = first & 0x0F
        pos = 12 + 4 * csrc
        ext = ""
        if first & 0x10 and len(data) >= pos + 4:
            length = int.from_bytes(data[pos + 2:pos + 4], "big")
            ext = data[pos:pos + 4 + 4 * length].hex()
            pos += 4 + 4 * length
        rtp_packets.append({
            "ssrc": int.from_bytes(data[8:12], "big"),
            "seq": int.from_bytes(data[2:4], "big"),
            "ts": int.from_bytes(data[4:8], "big"),
            "pt": second & 0x7F,
            "marker": bool(second & 0x80),
            "ext": ext,
            "payload": data[pos:].hex(),
        })
    await _original_rtp(self, data, arrival_time_ms)


RTCDtlsTransport._handle_rtp_data = _record_rtp

_original_data_chunk = RTCSctpTransport._receive_data_chunk


async def _record_data_chunk(self, chunk):
    entry = sctp_streams.setdefault(str(chunk.stream_id), {"ordered": 0, "unordered": 0})
    entry["unordered" if chunk.flags & SCTP_DATA_UNORDERED else "ordered"] += 1
    await _original_data_chunk(self, chunk)


RTCSctpTransport._receive_data_chunk = _record_data_chunk


RECEIVE_QUEUE_BYTES = 4 << 20
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def widen_receive_queues(pc):
    """Gives the ICE sockets a 4 MiB receive queue. This peer runs SCTP in Python and stalls
    now and then for longer than the default queue (about 200 KiB) lasts at full rate; the
    kernel then drops what the other side sends, which a phone's native stack does not do, and
    a lost message of the sparse direction waits a whole retransmission time-out."""
    if pc.sctp is None:
        return
    for protocol in pc.sctp.transport.transport._connection._protocols:
        sock = protocol.transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_QUEUE_BYTES)
        except PermissionError:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_QUEUE_BYTES)


class Upload:
    """The acknowledgement state of a take transfer on one channel."""

    def __init__(self, offset, end):
        self.acked = offset
        self.end = end
        self.failed = False
        self.changed = asyncio.Event()

    def consumed(self, text):
        """True for a take acknowledgement, which the upload takes for itself."""
        try:
            message = json.loads(text)
        except ValueError:
            return False
        if not isinstance(message, dict):
            return False
        if message.get("type") == "take_ack" and isinstance(message.get("offset"), int):
            self.acked = max(self.acked, message["offset"])
            self.changed.set()
            return True
        if message.get("type") == "error":
            self.failed = True
            self.changed.set()
        return False

    def done(self):
        return self.failed or self.acked >= self.end


async def stream_file(channel, cmd, upload=None):
    """Sends the file's range as a client would: at most `buffer` bytes waiting in the
    channel and, for an upload, at most `window` bytes unacknowledged."""
    offset = int(cmd.get("offset", 0))
    end = offset + int(cmd["length"])
    size = int(cmd.get("chunk", 16384))
    high = int(cmd.get("buffer", 1 << 20))
    window = int(cmd.get("window", 1 << 20))
    drained = asyncio.Event()
    channel.bufferedAmountLowThreshold = high // 2

    def wake():
        drained.set()
        if upload is not None:
            upload.changed.set()

    channel.on("bufferedamountlow", wake)
    channel.on("close", wake)
    try:
        with open(cmd["path"], "rb") as f:
            f.seek(offset)
            position = offset
            while position < end and channel.readyState == "open":
                if upload is not None and upload.failed:
                    break
                if channel.bufferedAmount >= high:
                    drained.clear()
                    await drained.wait()
                    continue
                if upload is not None and position - upload.acked >= window:
                    upload.changed.clear()
                    await upload.changed.wait()
                    continue
                data = f.read(min(size, end - position))
                if not data:
                    break
                channel.send(data)
                position += len(data)
                await asyncio.sleep(0)
        while upload is not None and not upload.done() and channel.readyState == "open":
            upload.changed.clear()
            await upload.changed.wait()
    finally:
        channel.remove_listener("bufferedamountlow", wake)
        channel.remove_listener("close", wake)


class Peer:
    def __init__(self):
        self.pc = None
        self.channels = {}
        self.uploads = {}

    async def close_pc(self):
        if self.pc is not None:
            await self.pc.close()
        self.pc = None
        self.channels = {}

    async def offer(self, cmd):
        await self.close_pc()
        self.uploads = {}
        rtp_packets.clear()
        sctp_streams.clear()
        pc = RTCPeerConnection()
        self.pc = pc
        echo = bool(cmd.get("echo"))

        @pc.on("connectionstatechange")
        def on_state():
            emit("state", state=pc.connectionState)

        await pc.setRemoteDescription(RTCSessionDescription(cmd["sdp"], "offer"))
        for spec in cmd.get("channels", []):
            kwargs = {"negotiated": True, "id": spec["id"], "protocol": spec.get("protocol", ""),
                      "ordered": spec.get("ordered", True)}
            if spec.get("maxRetransmits") is not None:
                kwargs["maxRetransmits"] = spec["maxRetransmits"]
            channel = pc.createDataChannel(spec["label"], **kwargs)
            self.channels[spec["label"]] = channel
            self.watch(channel, echo)
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        widen_receive_queues(pc)
        emit("answer", sdp=pc.localDescription.sdp)

    def watch(self, channel, echo):
        def on_open():
            emit("open", label=channel.label, id=channel.id, ordered=channel.ordered,
                 maxRetransmits=channel.maxRetransmits, protocol=channel.protocol)

        def on_close():
            emit("channel_closed", label=channel.label)

        def on_message(message):
            upload = self.uploads.get(channel.label)
            if upload is not None and isinstance(message, str) and upload.consumed(message):
                return
            raw = message.encode("utf-8") if isinstance(message, str) else message
            fields = {}
            if isinstance(message, str) and len(raw) <= 4096:
                fields["text"] = message
            emit("message", label=channel.label, kind="text" if isinstance(message, str) else "binary",
                 size=len(raw), sha256=hashlib.sha256(raw).hexdigest(), **fields)
            if echo and channel.readyState == "open":
                channel.send(message)

        channel.on("open", on_open)
        channel.on("close", on_close)
        channel.on("message", on_message)
        if channel.readyState == "open":
            on_open()

    async def handle(self, cmd):
        name = cmd.get("cmd")
        if name == "offer":
            await self.offer(cmd)
        elif name == "send":
            channel = self.channels[cmd["label"]]
            channel.send(payload(cmd.get("kind", "binary"), int(cmd["size"]), int(cmd.get("seed", 0))))
            emit("sent")
        elif name == "text":
            self.channels[cmd["label"]].send(cmd["text"])
            emit("sent")
        elif name == "bytes":
            channel = self.channels[cmd["label"]]
            for item in cmd["hex"]:
                channel.send(bytes.fromhex(item))
            emit("sent")
        elif name == "file":
            await stream_file(self.channels[cmd["label"]], cmd)
            emit("sent")
        elif name == "upload":
            label = cmd["label"]
            offset = int(cmd.get("offset", 0))
            upload = Upload(offset, offset + int(cmd["length"]))
            self.uploads[label] = upload
            try:
                await stream_file(self.channels[label], cmd, upload)
            finally:
                self.uploads.pop(label, None)
            emit("uploaded", offset=upload.acked, complete=upload.acked >= upload.end)
        elif name == "rtp":
            emit("rtp", packets=list(rtp_packets))
        elif name == "sctp":
            emit("sctp", streams=sctp_streams)
        elif name == "close":
            await self.close_pc()
            emit("closed")
        elif name == "quit":
            return False
        return True


async def main():
    peer = Peer()
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        try:
            if not await peer.handle(json.loads(line)):
                break
        except Exception as exc:  # reported, the test decides
            emit("error", error="%s: %s" % (type(exc).__name__, exc))
    await peer.close_pc()


if __name__ == "__main__":
    emit("ready")
    asyncio.run(main())
