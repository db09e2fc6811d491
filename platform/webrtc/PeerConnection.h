#pragma once

// Quorvin's WebRTC peer connection: one offering peer with pre-negotiated data channels and an
// optional send-only Opus track, built on GStreamer's webrtcbin (ICE through libnice, DTLS, SCTP
// and SRTP inside GStreamer).
//
// Shape of a session:
//     qv::webrtc::PeerConnection pc({.stunServer = "stun:stun.example.net:3478"});
//     auto control = pc.createDataChannel("control", {.protocol = "...", .id = 0});
//     auto track = pc.addTrack(opusInit);                  // optional, before the offer
//     pc.onGatheringStateChange(...);                      // Complete -> pc.localDescription()
//     pc.createOffer();                                    // gathering starts
//     ... send the offer, receive the answer ...
//     pc.setRemoteDescription(answerSdp);                  // throws qv::webrtc::Error
//     ... control->sendText(...), track->sendRtp(...) ...
//     pc.close();
//
// Threads. Every PeerConnection owns one thread running a GLib main loop. All callbacks of the
// connection, its channels and its track run on that thread, one at a time, in the order the
// events happened (messages of one channel in arrival order). Every other method may be called
// from any thread, including from inside a callback. The send methods never block: they queue
// the message and return.
//
// Callbacks. Setting a callback replaces the previous one; resetCallbacks() removes them all.
// When resetCallbacks() or close() returns, no callback of that object is running (unless the
// caller is itself that callback) and none will run again. Therefore never call resetCallbacks()
// or close() while holding a lock that one of the callbacks takes.
//
// Closing. close() first lets every message already queued on an open channel reach the SCTP
// association (waiting up to a second), so that the last messages before a close still go out;
// then it shuts the channels and stops the pipeline (up to another second). Call it from a thread
// that holds no lock a callback takes (calling it from inside a callback is allowed: the
// teardown then happens on the connection's thread). close()
// delivers onClosed to the channels that were open and Closed to onStateChange (unless the
// callbacks were reset first), then releases every GStreamer object and ends the thread. The
// destructor calls close(). Channel and track handles stay valid objects after close(): they
// report not open and refuse every send.
//
// Connection states (onStateChange):
//   New          until createOffer();
//   Connecting   ICE checks / DTLS handshake in progress (from webrtcbin);
//   Connected    ICE and DTLS up (from webrtcbin), and the path answers;
//   Disconnected produced here: a data-channel message was sent and nothing at all arrived from
//                the peer for Configuration::disconnectedAfter since (SCTP acknowledges every
//                message within a fraction of a second, so a silent path means the peer stopped
//                answering). Any packet from the peer returns the state to Connected;
//   Failed       from webrtcbin (the ICE agent's keep-alive connectivity checks went unanswered),
//                or produced here when the path stayed silent for Configuration::failedAfter
//                counted from the first unanswered message; final;
//   Closed       produced here: on close(), and when the peer ends the association (webrtcbin
//                reports the remote shutdown or abort as an error of its SCTP elements); final
//                but for close(), which must still be called to release resources.
// A connection that carries no data-channel traffic cannot tell a silent peer from an idle one;
// only webrtcbin's keep-alive checks detect that case (Failed after roughly 50 s).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::webrtc
{

/** A failure of the WebRTC layer or of webrtcbin (bad configuration, a refused description). */
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class State
{
    New,
    Connecting,
    Connected,
    Disconnected,
    Failed,
    Closed
};

enum class GatheringState
{
    New,
    InProgress,
    Complete
};

/** "new", "connecting", "connected", "disconnected", "failed", "closed". */
const char* toString(State state);

struct Configuration
{
    /** One STUN server, "stun:host[:port]" (port 3478 when left out). Without one, ICE gathers
        only on 127.0.0.1. No relay (TURN) server is ever used, UPnP is off, candidates are UDP. */
    std::optional<std::string> stunServer;
    /** Largest data-channel message, advertised in the offer ("a=max-message-size:") and
        enforced on send (refused) and on receive (dropped). */
    std::size_t maxMessageSize = 32768;
    /** See "Disconnected" and "Failed" above. */
    std::chrono::milliseconds disconnectedAfter{5000};
    std::chrono::milliseconds failedAfter{30000};
};

struct DataChannelInit
{
    std::string protocol;
    /** SCTP stream id; the channel is pre-negotiated (the peer creates it with the same id). */
    std::uint16_t id = 0;
    bool ordered = true;
    /** Partial reliability: at most this many retransmissions (0 = none). Empty = reliable. */
    std::optional<unsigned> maxRetransmits;
};

/** A send-only Opus media section whose RTP packets the caller builds completely. */
struct OpusTrackInit
{
    std::string mid;
    int payloadType = 111;
    int clockRate = 48000;
    int channels = 2;
    /** The whole a=fmtp value after the payload type, e.g. "minptime=10;useinbandfec=1". */
    std::string formatParameters;
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string msid;    // stream id of a=msid
    std::string trackId; // track id of a=msid
    /** One RTP header extension (a=extmap:<id> <uri>); no extension when the uri is empty. */
    int extensionId = 1;
    std::string extensionUri;
};

class PeerConnection;

class DataChannel
{
public:
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    const std::string& label() const;
    const std::string& protocol() const;
    std::uint16_t id() const;
    bool ordered() const;
    std::optional<unsigned> maxRetransmits() const;
    std::size_t maxMessageSize() const;

    /** True from onOpen until the channel or its connection closes. */
    bool isOpen() const;
    /** Bytes accepted by send and not yet handed to the SCTP association. */
    std::size_t bufferedAmount() const;

    /** Queue one text (UTF-8) or binary message. False, and nothing sent, when the channel is
        not open, the message is larger than maxMessageSize(), a text holds a NUL character, or
        webrtcbin refuses it. Never blocks, never throws. */
    bool sendText(std::string_view text);
    bool sendBinary(const void* data, std::size_t size);
    bool sendBinary(const std::vector<std::uint8_t>& data) { return sendBinary(data.data(), data.size()); }

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    /** Whole messages only; messages over maxMessageSize() are dropped before any callback. */
    void onMessage(std::function<void(std::vector<std::uint8_t>)> binary, std::function<void(std::string)> text);
    void resetCallbacks();

    struct Impl;

private:
    friend class PeerConnection;
    explicit DataChannel(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

class AudioTrack
{
public:
    ~AudioTrack();
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    const OpusTrackInit& description() const;
    /** True while the connection is Connected or Disconnected (DTLS-SRTP keys are in place). */
    bool isOpen() const;
    /** Send one complete RTP packet (header, extensions, payload) unchanged but for SRTP.
        False when the track is not open, the packet is not RTP version 2 of 12 to 1400 bytes,
        or the send queue (about one second of 20 ms packets) is full. Never blocks. */
    bool sendRtp(const void* packet, std::size_t size);
    bool sendRtp(const std::vector<std::uint8_t>& packet) { return sendRtp(packet.data(), packet.size()); }

    struct Impl;

private:
    friend class PeerConnection;
    explicit AudioTrack(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

class PeerConnection
{
public:
    /** Throws Error when GStreamer's WebRTC elements are missing or the STUN URL is invalid. */
    explicit PeerConnection(Configuration configuration);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    const Configuration& configuration() const;

    /** Pre-negotiated channel; only before createOffer(). Throws Error otherwise. */
    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init);
    /** Send-only Opus section; only before createOffer(). Throws Error otherwise. */
    std::shared_ptr<AudioTrack> addTrack(const OpusTrackInit& init);

    /** Creates the offer and starts ICE gathering; returns at once. Once gathering is complete,
        onGatheringStateChange reports Complete and localDescription() holds the offer with all
        candidates. A failure to create or apply the offer makes the connection Failed. */
    void createOffer();
    /** The complete local offer, once gathering is complete. */
    std::optional<std::string> localDescription() const;
    std::optional<std::string> remoteDescription() const;
    /** Applies the peer's answer and waits for webrtcbin to accept it. Throws Error with
        webrtcbin's reason on refusal, when no offer is complete yet, or after close(). */
    void setRemoteDescription(const std::string& answerSdp);

    State state() const;
    GatheringState gatheringState() const;
    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void resetCallbacks();

    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

} // namespace qv::webrtc
