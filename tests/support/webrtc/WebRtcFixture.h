#pragma once

#include "WebRtcHarness.h"
#include "webrtc/PeerConnection.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace qvtest
{

constexpr std::uint32_t kMusicSsrc = 0x51564355;

qv::webrtc::OpusTrackInit musicTrack();
qv::webrtc::DataChannelInit controlChannel();
qv::webrtc::DataChannelInit audioChannel();

/** Everything the layer reported through its callbacks, with waits. */
class Recorder
{
public:
    struct Message
    {
        bool binary = false;
        std::string data;
    };

    void state(qv::webrtc::State s);
    void gathering(qv::webrtc::GatheringState g);
    void opened(const std::string& label);
    void closed(const std::string& label);
    void message(const std::string& label, Message m);

    std::vector<qv::webrtc::State> states() const;
    std::vector<Message> messages(const std::string& label) const;
    int opens(const std::string& label) const;
    int closes(const std::string& label) const;
    int callbacks() const;

    /** Waits until the predicate holds (checked under the recorder's lock). */
    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForState(qv::webrtc::State s, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    // recursive: the predicates of waitFor() read the recorder again
    mutable std::recursive_mutex mutex;
    std::condition_variable_any cv;
    std::vector<qv::webrtc::State> stateLog;
    bool gatheringComplete = false;
    std::map<std::string, std::vector<Message>> messageLog;
    std::map<std::string, int> openCount;
    std::map<std::string, int> closeCount;
    int total = 0;

public:
    bool gathered() const { return gatheringComplete; }
};

/** One peer connection of ours with the two channels (and, with STUN, the music track). */
struct Link
{
    std::unique_ptr<qv::webrtc::PeerConnection> pc;
    std::shared_ptr<qv::webrtc::DataChannel> control;
    std::shared_ptr<qv::webrtc::DataChannel> audio;
    std::shared_ptr<qv::webrtc::AudioTrack> track;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    /** Builds the connection, its channels and (with a STUN server) the track, with every
        callback feeding the recorder. */
    static Link make(qv::webrtc::Configuration config, bool withTrack);
    static qv::webrtc::Configuration stunConfig();
    void offerAndWait();
    std::string offer() const { return pc->localDescription().value_or(""); }
};

nlohmann::json channelSpecs();

class WebRtcTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** Offer, answer through aiortc and wait until both ends have both channels open. Returns
        the peer's answer SDP. */
    std::string connect(Link& link, bool echo = false);

    std::unique_ptr<PeerNamespace> ns;
    std::unique_ptr<StunResponder> stun;
    std::unique_ptr<AiortcPeer> peer;
    std::vector<nlohmann::json> peerOpens; // the peer's "open" events of the last connect()
};

} // namespace qvtest
