/*
 * Runs one singer session at a time over a WebRTC peer connection. create builds the connection
 * and its offer, answer applies the singer's description, approve opens the gate for live audio
 * and music, and close takes everything down; they must come in that order, with tick enforcing
 * the deadlines in between. Callbacks from the connection write progress and errors into the
 * shared session under its mutex, and status reports them. The other operations copy the session
 * pointer under the host's mutex and then work on the copy, so a concurrent close cannot free the
 * session beneath them.
 */
#include "remote/RemoteSessionHost.h"

#include "livemic/LiveMicReceiver.h"
#include "remote/MusicCueSender.h"
#include "remote/RemoteSessionDocuments.h"
#include "remote/RemoteSettings.h"
#include "webrtc/PeerConnection.h"

#include <stdexcept>

using json = nlohmann::json;

namespace
{
constexpr const char* kConnectTimeout = "Direct ICE connection timed out. Try another network; relay servers are not used.";
constexpr const char* kConnectionLost =
    "Direct connection lost or blocked by NAT/firewall. Try another network and a new invitation.";
constexpr const char* kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
} // namespace

std::string remoteStunServer()
{
    return RemoteSettings::current().stunServer;
}

RemoteSessionHost::RemoteSessionHost(LiveMicReceiver& r, std::string recordings, FinalizeTake finalize,
                                     juce::File cueFolder)
    : receiver(r), recordingsDir(std::move(recordings)), finalizeTake(std::move(finalize)),
      now([] { return Clock::now(); })
{
    cueSender = std::make_unique<MusicCueSender>(
        [this](const std::vector<std::uint8_t>& packet, const json& message) { return sendMusic(packet, message); },
        std::move(cueFolder));
}

RemoteSessionHost::~RemoteSessionHost()
{
    cueSender.reset();
    RemoteSessionHost::close();
}

void RemoteSessionHost::setClock(NowFunction clock)
{
    std::lock_guard lock(mutex);
    // An empty function restores the steady clock, so the stored clock can be called without a
    // check.
    now = clock ? std::move(clock) : NowFunction([] { return Clock::now(); });
}

std::shared_ptr<RemoteSession> RemoteSessionHost::currentSession()
{
    std::lock_guard lock(mutex);
    return session;
}

void RemoteSessionHost::validateDescription(const json& document, const std::string& expectedType)
{
    RemoteSessionDocuments::validateDescription(document, expectedType);
}

qv::webrtc::OpusTrackInit RemoteSessionHost::musicTrackInit()
{
    qv::webrtc::OpusTrackInit track;
    track.mid = "quorvin-music";
    // Payload type, clock rate and SSRC are the sender's own constants, because its packets go out
    // on this track and must match what the offer announces.
    track.payloadType = MusicCueSender::kPayloadType;
    track.clockRate = MusicCueSender::kSampleRate;
    track.channels = 2;
    track.formatParameters = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=224000";
    track.ssrc = MusicCueSender::kSsrc;
    track.cname = "quorvin-music";
    track.msid = "quorvin-cue";
    track.trackId = "quorvin-music";
    track.extensionId = 1;
    track.extensionUri = kAbsCaptureTimeUri;
    return track;
}

std::string RemoteSessionHost::securityCode(const std::string& offerSdp, const std::string& answerSdp)
{
    return RemoteSessionDocuments::securityCode(offerSdp, answerSdp);
}

json RemoteSessionHost::create(const std::string& desktopId, const std::string& name, bool useStun)
{
    close();

    NowFunction clock;
    {
        std::lock_guard lock(mutex);
        clock = now;
    }
    auto fresh = std::make_shared<RemoteSession>(receiver, recordingsDir, finalizeTake, clock);
    fresh->desktopId = desktopId;
    fresh->name = utf8Prefix(name, RemoteSession::kNameBytes);

    qv::webrtc::Configuration config;
    if (useStun)
        config.stunServer = remoteStunServer();
    config.maxMessageSize = 32768;
    auto pc = std::make_shared<qv::webrtc::PeerConnection>(config);
    fresh->peerConnection = pc;

    if (useStun)
    {
        fresh->musicTrack = pc->addTrack(musicTrackInit());
    }

    // The session owns the connection and the connection holds these callbacks; a shared pointer
    // captured here would form a cycle that keeps both alive.
    const std::weak_ptr<RemoteSession> weak = fresh;
    pc->onGatheringStateChange([weak](qv::webrtc::GatheringState gathering) {
        if (gathering != qv::webrtc::GatheringState::Complete)
            return;
        const auto s = weak.lock();
        if (!s)
            return;
        std::lock_guard lock(s->mutex);
        if (s->closed || !s->peerConnection)
            return;
        // The offer is published only once gathering is complete, so it carries the ICE candidates
        // itself. Until localSdp is set here, answer refuses every document.
        if (const auto description = s->peerConnection->localDescription())
        {
            s->localSdp = *description;
            s->state = "invitation";
        }
    });
    pc->onStateChange([weak](qv::webrtc::State state) {
        if (state != qv::webrtc::State::Disconnected && state != qv::webrtc::State::Failed
            && state != qv::webrtc::State::Closed)
            return;
        const auto s = weak.lock();
        if (!s)
            return;
        std::lock_guard lock(s->mutex);
        if (s->closed)
            return;
        // Clearing approved stops live audio and music at once. The session stays current so that
        // status can show the error, and tick now ends it by approvalDeadline instead of by
        // inactivity.
        s->approved = false;
        s->state = "unavailable";
        s->error = kConnectionLost;
        s->stopLive();
        s->pausePartial();
    });

    // Control messages are ordered and resent until they arrive. Audio is unordered with no
    // retransmission, so a lost packet is skipped and does not hold up those behind it.
    fresh->controlChannel = pc->createDataChannel(
        "quorvin-control", {.protocol = "quorvin.remote.v1.control", .id = 0, .ordered = true, .maxRetransmits = {}});
    fresh->audioChannel = pc->createDataChannel(
        "quorvin-audio", {.protocol = "quorvin.remote.v1.audio", .id = 2, .ordered = false, .maxRetransmits = 0u});

    fresh->controlChannel->onMessage(
        [weak](std::vector<std::uint8_t> bytes) {
            if (const auto s = weak.lock())
                s->receiveChunk(bytes);
        },
        [weak](std::string text) {
            if (const auto s = weak.lock())
                s->receiveControl(text);
        });
    fresh->audioChannel->onMessage(
        [weak](std::vector<std::uint8_t> bytes) {
            const auto s = weak.lock();
            if (!s)
                return;
            std::lock_guard lock(s->mutex);
            // Packets are dropped silently unless the singer is approved, a live take is running
            // and the size is exactly 1993 bytes; 1992 bytes would be ignored.
            if (s->closed || !s->approved || s->liveId.empty() || bytes.size() != kLivePacketBytes)
                return;
            s->receiver.processPacket(bytes.data(), static_cast<int>(kLivePacketBytes));
        },
        [](std::string) {});

    {
        std::lock_guard lock(mutex);
        session = fresh;
    }
    // Comes last, so that the offer includes the track and channels and the callbacks are in place
    // for its state changes. Gathering may still be running when the status below is returned.
    pc->createOffer();
    return status();
}

json RemoteSessionHost::answer(const json& document)
{
    // Checked before any state changes, so a malformed document leaves the invitation usable.
    validateDescription(document, "answer");
    std::shared_ptr<RemoteSession> s;
    {
        std::lock_guard lock(mutex);
        s = session;
    }
    if (!s)
        throw std::runtime_error("Create an invitation first.");
    std::string remote;
    std::shared_ptr<qv::webrtc::PeerConnection> pc;
    {
        std::lock_guard lock(s->mutex);
        // An empty localSdp means the offer is not ready, and a filled remoteSdp means an answer
        // was already taken. An answer arriving exactly at the deadline is too late.
        if (s->closed || s->localSdp.empty() || !s->remoteSdp.empty()
            || document.value("sessionId", std::string()) != s->sessionId || s->now() >= s->approvalDeadline)
            throw std::runtime_error("Invitation expired, already used or belongs to another session.");
        remote = document.at("sdp").get<std::string>();
        const std::string code = securityCode(s->localSdp, remote);
        // A name that is not a string throws here. Code and name are worked out before the first
        // field is written, so the session is then unchanged.
        const std::string singer = utf8Prefix(document.value("name", std::string("Singer")), RemoteSession::kNameBytes);
        s->remoteSdp = remote;
        s->securityCode = code;
        s->phoneName = singer;
        s->state = "connecting";
        s->connectDeadline = s->now() + kConnectTime;
        pc = s->peerConnection;
    }
    // The connection's callbacks lock the session's mutex, so holding it during this call could
    // deadlock.
    if (pc)
        pc->setRemoteDescription(remote);
    return status();
}

json RemoteSessionHost::approve(bool approvedByUser)
{
    std::shared_ptr<RemoteSession> s;
    {
        std::lock_guard lock(mutex);
        s = session;
    }
    if (!s)
        throw std::runtime_error("No incoming session.");
    {
        std::lock_guard lock(s->mutex);
        if (s->closed || s->state != "approval" || s->now() >= s->approvalDeadline)
            throw std::runtime_error("No pending approval.");
        s->approved = approvedByUser;
        s->state = approvedByUser ? "connected" : "rejected";
        // Restarts the inactivity count, giving the singer the full 15 seconds from approval.
        s->lastActivity = s->now();
        s->send({{"type", approvedByUser ? "approved" : "rejected"}, {"sessionId", s->sessionId}});
    }
    if (approvedByUser)
        return status();
    // Must follow the block above, since close locks the same non-recursive mutex. Afterwards
    // status would say "idle", so the rejection is returned directly.
    close();
    return {{"ok", true}, {"state", "rejected"}};
}

json RemoteSessionHost::status()
{
    std::lock_guard lock(mutex);
    if (!session)
        return {{"ok", true}, {"state", "idle"}};
    std::lock_guard sessionLock(session->mutex);
    json out = session->snapshot();
    out["music"] = cueSender ? cueSender->status() : json(nullptr);
    return out;
}

void RemoteSessionHost::tick(bool pluginClientsPresent)
{
    std::shared_ptr<RemoteSession> s;
    {
        std::lock_guard lock(mutex);
        s = session;
    }
    if (!s)
        return;
    bool closeIt = false;
    {
        std::lock_guard lock(s->mutex);
        const auto t = s->now();
        if (!pluginClientsPresent)
            closeIt = true;
        else if (s->approved)
            closeIt = t - s->lastActivity > kInactivityTime;
        else
            closeIt = t >= s->approvalDeadline;
        // Only marks the session, leaving the message readable through status. An answer accepted
        // at second 100 times out at the first tick from second 145.
        if (!s->approved && s->state == "connecting" && t >= s->connectDeadline)
        {
            s->state = "unavailable";
            s->error = kConnectTimeout;
        }
        if (!s->partialPath.empty() && t - s->lastChunk > kTransferStallTime)
        {
            // A stall of over 30 seconds pauses the transfer but does not by itself end the
            // session.
            s->pausePartial();
            s->send({{"type", "error"}, {"error", "Recording transfer timed out. Retry the saved take."}});
        }
    }
    if (closeIt)
        close();
}

void RemoteSessionHost::close()
{
    std::shared_ptr<RemoteSession> s;
    {
        std::lock_guard lock(mutex);
        // Taking the pointer out under the lock means that, of two simultaneous calls, one does
        // the teardown and the other finds nothing.
        s = std::move(session);
        session.reset();
    }
    if (!s)
        return;
    std::shared_ptr<qv::webrtc::PeerConnection> pc;
    std::shared_ptr<qv::webrtc::DataChannel> control, audio;
    {
        std::lock_guard lock(s->mutex);
        s->approved = false;
        // Callbacks already waiting for the mutex see this flag and return without touching the
        // session.
        s->closed = true;
        s->send({{"type", "ended"}});
        s->stopLive();
        s->pausePartial();
        pc = s->peerConnection;
        control = s->controlChannel;
        audio = s->audioChannel;
    }
    // Done without the mutex, as a running callback may be waiting for it. Callbacks go before
    // pc->close, so the closing is not reported as a lost connection.
    if (control)
        control->resetCallbacks();
    if (audio)
        audio->resetCallbacks();
    if (pc)
    {
        pc->resetCallbacks();
        pc->close();
    }
}

bool RemoteSessionHost::sendMusic(const std::vector<uint8_t>& packet, const json& cue)
{
    // Any exception becomes false, so the music sender sees a failed send and never an exception.
    try
    {
        std::shared_ptr<RemoteSession> s;
        {
            std::lock_guard lock(mutex);
            s = session;
        }
        if (!s)
            return false;
        std::lock_guard lock(s->mutex);
        if (s->closed || !s->approved)
            return false;
        json message = cue;
        message["sessionId"] = s->sessionId;
        s->send(message);
        // An empty packet means the cue carries only a message, which has just been passed on.
        if (packet.empty())
            return true;
        if (!s->musicTrack || !s->musicTrack->isOpen())
            return false;
        const bool sent = s->musicTrack->sendRtp(packet);
        // The data-channel copy is an extra: it is skipped while the backlog is at its limit, and
        // the result returned is that of the RTP track alone.
        if (s->musicOverDataChannel && s->audioChannel && s->audioChannel->isOpen()
            && s->audioChannel->bufferedAmount() < RemoteSession::kMaxBufferedBytes)
            s->audioChannel->sendBinary(packet);
        return sent;
    }
    catch (...)
    {
        return false;
    }
}
