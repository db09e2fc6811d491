#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LiveMicReceiver;
class MusicCueSender;

namespace qv::webrtc
{
class PeerConnection;
class DataChannel;
class AudioTrack;
struct OpusTrackInit;
} // namespace qv::webrtc

/** The STUN server the Remote Session's peer connection uses (the engine's setting). */
std::string remoteStunServer();

/** Hosts the Remote Session with one singer over a peer-to-peer link.
    The operations are virtual so the coordinator can be exercised against a stand-in.

    Locks: the host's mutex guards the session pointer only; a session's mutex guards all of
    that session's fields. The host's mutex is always taken before a session's, never after.
    Peer-connection calls that may wait for the connection's own thread (applying the answer,
    removing callbacks, closing) are made without the session's mutex. */
class RemoteSessionHost
{
public:
    /** Commits a received take: (metadata, path of the received audio) -> result object. */
    using FinalizeTake = std::function<nlohmann::json(const nlohmann::json& metadata, const std::string& audioPath)>;
    using Clock = std::chrono::steady_clock;
    /** The steady clock the time limits are measured on (replaceable in tests). */
    using NowFunction = std::function<Clock::time_point()>;

    static constexpr std::size_t kNameBytes = 80;
    static constexpr std::int64_t kInvitationLifetimeMs = 600000;
    static constexpr std::chrono::seconds kApprovalTime{600};
    static constexpr std::chrono::seconds kConnectTime{45};
    static constexpr std::chrono::seconds kInactivityTime{15};
    static constexpr std::chrono::seconds kTransferStallTime{30};
    static constexpr std::size_t kMaxControlText = 32768;
    static constexpr std::size_t kMaxChunkBytes = 16384;
    static constexpr std::size_t kMaxBufferedBytes = 65536;
    static constexpr std::size_t kLivePacketBytes = 1993;
    static constexpr std::uint64_t kMinTakeBytes = 44;
    static constexpr std::uint64_t kMaxTakeBytes = 1073741824;
    static constexpr std::uint64_t kStorageMarginBytes = 16777216;

    class Session;

    RemoteSessionHost(LiveMicReceiver& receiver, std::string recordingsDir, FinalizeTake finalizeTake,
                      juce::File cueFolder);
    /** Stops the music-cue sender first (no sendMusic follows), then closes the session. */
    virtual ~RemoteSessionHost();

    RemoteSessionHost(const RemoteSessionHost&) = delete;
    RemoteSessionHost& operator=(const RemoteSessionHost&) = delete;

    /** Ends any current session and starts a new one; returns the status document. */
    virtual nlohmann::json create(const std::string& desktopId, const std::string& name, bool useStun);
    /** Applies the singer's answer document; throws std::runtime_error with a sentence. */
    virtual nlohmann::json answer(const nlohmann::json& answerDocument);
    /** Records the desktop user's decision; throws std::runtime_error with a sentence. */
    virtual nlohmann::json approve(bool approved);
    virtual nlohmann::json status();
    /** Periodic timers, driven by the engine's lifecycle thread. */
    virtual void tick(bool pluginClientsPresent);
    /** Ends the session, if any. */
    virtual void close();
    /** The music-cue sender's send function. */
    bool sendMusic(const std::vector<uint8_t>& packet, const nlohmann::json& cue);

    static void validateDescription(const nlohmann::json& document, const std::string& expectedType);
    static std::string securityCode(const std::string& offerSdp, const std::string& answerSdp);
    /** The send-only Opus track the music cue goes out on. */
    static qv::webrtc::OpusTrackInit musicTrackInit();

    /** Replaces the steady clock for the sessions created afterwards and for tick (tests). */
    void setClock(NowFunction now);
    /** The current session, if any (tests and diagnostics). */
    std::shared_ptr<Session> currentSession();

protected:
    std::shared_ptr<Session> session;
    std::mutex mutex;
    LiveMicReceiver& receiver;
    std::string recordingsDir;
    FinalizeTake finalizeTake;
    std::unique_ptr<MusicCueSender> cueSender;
    NowFunction now;
};

/** One singer's peer connection with its control and audio channels, the take in transfer
    and the remote Live Mic session it started. Shared-owned by the host; every callback it
    registers holds a weak reference only. */
class RemoteSessionHost::Session
{
public:
    Session(LiveMicReceiver& receiver, std::string recordingsDir, FinalizeTake finalizeTake,
            NowFunction now = {});
    /** Deletes the partial take still open, if any. */
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The methods below expect `mutex` held, except the two channel handlers, which take it.
    nlohmann::json snapshot() const;
    void send(const nlohmann::json& message);
    void stopLive();
    void pausePartial();
    void removePartial();

    /** One text message of the control channel. Never throws. */
    void receiveControl(const std::string& text);
    /** One binary message of the control channel: a take chunk. Never throws. */
    void receiveChunk(const std::vector<uint8_t>& bytes);

    /** Throws std::runtime_error with "Invalid music timing", "Invalid cue anchor",
        "Invalid cue clock" or "Invalid cue range"; JSON errors for missing members. */
    static void validateMusicTiming(const nlohmann::json& metadata, std::uint64_t takeBytes);
    /** Deletes stale resumable partial takes of the folder; never the one named `keepName`
        (the file the current take start resumes), although it counts towards the limits. */
    static void prunePartials(const std::string& recordingsDir, const std::string& keepName = {});

    /** Where messages go when there is no control channel (tests, fuzzing): the compact text. */
    std::function<void(const std::string&)> textSink;

    mutable std::mutex mutex;
    std::shared_ptr<qv::webrtc::PeerConnection> peerConnection;
    std::shared_ptr<qv::webrtc::DataChannel> controlChannel;
    std::shared_ptr<qv::webrtc::DataChannel> audioChannel;
    std::shared_ptr<qv::webrtc::AudioTrack> musicTrack;
    nlohmann::json cueFeedback;
    LiveMicReceiver& receiver;
    FinalizeTake finalizeTake;
    std::string recordingsDir;
    std::string sessionId;
    std::string desktopId;
    std::string name;
    std::string phoneName;
    std::string localSdp;
    std::string remoteSdp;
    std::string securityCode;
    std::string state = "gathering";
    std::string error;
    std::string liveId;
    std::string resumeKey;
    std::int64_t expiresAtMs = 0;
    Clock::time_point approvalDeadline;
    Clock::time_point lastActivity;
    Clock::time_point lastChunk;
    Clock::time_point connectDeadline = Clock::time_point::max();
    bool approved = false;
    bool closed = false;
    bool musicOverDataChannel = false;
    std::uint64_t liveGeneration = 0;
    std::uint64_t receivingBytes = 0;
    std::uint64_t takeBytes = 0;
    nlohmann::json takeMetadata;
    std::string partialPath;
    /** The partial take, opened for appending; -1 when closed. */
    int partialFile = -1;
    /** A write or close of partialFile failed since the take was opened. */
    bool partialFailed = false;

    NowFunction now;

private:
    void handleControl(const std::string& text);
    void takeStart(const nlohmann::json& message);
    void takeFinish();
    void closePartialFile();
};

/** The 32-hex-digit random identifier of sessions and remote Live Mic sessions. */
std::string remoteSessionUuid();

/** The longest prefix of `text` of at most `maxBytes` bytes that does not split a UTF-8
    character. */
std::string utf8Prefix(const std::string& text, std::size_t maxBytes);
