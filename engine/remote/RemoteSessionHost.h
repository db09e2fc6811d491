#pragma once

#include "remote/RemoteSession.h"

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
    using FinalizeTake = RemoteSession::FinalizeTake;
    using Clock = RemoteSession::Clock;
    using NowFunction = RemoteSession::NowFunction;

    static constexpr std::chrono::seconds kConnectTime{45};
    static constexpr std::chrono::seconds kInactivityTime{15};
    static constexpr std::chrono::seconds kTransferStallTime{30};
    static constexpr std::size_t kLivePacketBytes = 1993;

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
    std::shared_ptr<RemoteSession> currentSession();

protected:
    std::shared_ptr<RemoteSession> session;
    std::mutex mutex;
    LiveMicReceiver& receiver;
    std::string recordingsDir;
    FinalizeTake finalizeTake;
    std::unique_ptr<MusicCueSender> cueSender;
    NowFunction now;
};
