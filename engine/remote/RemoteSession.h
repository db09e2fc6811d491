#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class LiveMicReceiver;

namespace qv::webrtc
{
class PeerConnection;
class DataChannel;
class AudioTrack;
} // namespace qv::webrtc

/** One singer's peer connection with its control and audio channels, the take in transfer
    and the remote Live Mic session it started. Shared-owned by the host (RemoteSessionHost),
    which makes its peer connection and channels; every callback registered for it holds a weak
    reference only. A session's mutex guards all of its fields. */
class RemoteSession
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
    static constexpr std::size_t kMaxControlText = 32768;
    static constexpr std::size_t kMaxChunkBytes = 16384;
    static constexpr std::size_t kMaxBufferedBytes = 65536;
    static constexpr std::uint64_t kMinTakeBytes = 44;
    static constexpr std::uint64_t kMaxTakeBytes = 1073741824;
    static constexpr std::uint64_t kStorageMarginBytes = 16777216;

    RemoteSession(LiveMicReceiver& receiver, std::string recordingsDir, FinalizeTake finalizeTake,
                  NowFunction now = {});
    /** Deletes the partial take still open, if any. */
    ~RemoteSession();

    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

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
