/*
 * Joins one of our peer connections to an aiortc peer in a second network namespace and records
 * what our callbacks report. Link::make() wires the callbacks to a shared Recorder, which logs
 * them under its mutex and wakes a test waiting in waitFor(). SetUp() builds the namespace, the
 * STUN responder and the peer; connect() then carries offer and answer between the ends and
 * returns once both channels are open on each side.
 */
#include "WebRtcFixture.h"

#include "remote/RemoteSessionHost.h"
#include "TestRun.h"

namespace qvtest
{

using qv::webrtc::State;

// Taken from RemoteSessionHost, so that the tests use the same track settings as it does.
qv::webrtc::OpusTrackInit musicTrack()
{
    return RemoteSessionHost::musicTrackInit();
}

qv::webrtc::DataChannelInit controlChannel()
{
    return {.protocol = "quorvin.remote.v1.control", .id = 0, .ordered = true, .maxRetransmits = std::nullopt};
}

qv::webrtc::DataChannelInit audioChannel()
{
    return {.protocol = "quorvin.remote.v1.audio", .id = 2, .ordered = false, .maxRetransmits = 0u};
}

// The peer's view of the same two channels: label, id, protocol and reliability have to match
// controlChannel(), audioChannel() and the labels in Link::make(). A null maxRetransmits stands
// for std::nullopt, no limit, while 0 means a lost message is not sent again.
nlohmann::json channelSpecs()
{
    return nlohmann::json::array({
        {{"label", "quorvin-control"}, {"id", 0}, {"ordered", true}, {"maxRetransmits", nullptr}, {"protocol", "quorvin.remote.v1.control"}},
        {{"label", "quorvin-audio"}, {"id", 2}, {"ordered", false}, {"maxRetransmits", 0}, {"protocol", "quorvin.remote.v1.audio"}},
    });
}

// --- Recorder ----------------------------------------------------------------------------------

void Recorder::state(State s)
{
    std::lock_guard lock(mutex);
    stateLog.push_back(s);
    ++total;
    cv.notify_all();
}

void Recorder::gathering(qv::webrtc::GatheringState g)
{
    std::lock_guard lock(mutex);
    // Stays true once set, whatever is reported later. gathered() reads it without locking, so
    // call that from a waitFor() predicate, which runs with the mutex held.
    gatheringComplete = gatheringComplete || g == qv::webrtc::GatheringState::Complete;
    ++total;
    cv.notify_all();
}

void Recorder::opened(const std::string& label)
{
    std::lock_guard lock(mutex);
    ++openCount[label];
    ++total;
    cv.notify_all();
}

void Recorder::closed(const std::string& label)
{
    std::lock_guard lock(mutex);
    ++closeCount[label];
    ++total;
    cv.notify_all();
}

void Recorder::message(const std::string& label, Message m)
{
    std::lock_guard lock(mutex);
    messageLog[label].push_back(std::move(m));
    ++total;
    cv.notify_all();
}

std::vector<State> Recorder::states() const
{
    std::lock_guard lock(mutex);
    return stateLog;
}

std::vector<Recorder::Message> Recorder::messages(const std::string& label) const
{
    std::lock_guard lock(mutex);
    auto it = messageLog.find(label);
    return it == messageLog.end() ? std::vector<Message>{} : it->second;
}

int Recorder::opens(const std::string& label) const
{
    std::lock_guard lock(mutex);
    auto it = openCount.find(label);
    return it == openCount.end() ? 0 : it->second;
}

int Recorder::closes(const std::string& label) const
{
    std::lock_guard lock(mutex);
    auto it = closeCount.find(label);
    return it == closeCount.end() ? 0 : it->second;
}

int Recorder::callbacks() const
{
    std::lock_guard lock(mutex);
    return total;
}

// The wait gives up one level of the recursive mutex: a caller that already holds it would keep
// the callbacks out until the timeout. False means the predicate still failed when time ran out.
bool Recorder::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, predicate);
}

// Compares the latest state, not the history: a Connected already followed by another state does
// not count.
bool Recorder::waitForState(State s, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return !stateLog.empty() && stateLog.back() == s; });
}

// --- Link --------------------------------------------------------------------------------------

qv::webrtc::Configuration Link::stunConfig()
{
    qv::webrtc::Configuration config;
    config.stunServer = std::string("stun:") + kOurAddress + ":" + std::to_string(kStunPort);
    return config;
}

Link Link::make(qv::webrtc::Configuration config, bool withTrack)
{
    Link link;
    link.pc = std::make_unique<qv::webrtc::PeerConnection>(std::move(config));
    // The callbacks hold the recorder and not the Link, which is returned by value and may move; a
    // late callback still finds its recorder alive.
    auto rec = link.recorder;
    link.pc->onStateChange([rec](State s) { rec->state(s); });
    link.pc->onGatheringStateChange([rec](qv::webrtc::GatheringState g) { rec->gathering(g); });
    link.control = link.pc->createDataChannel("quorvin-control", controlChannel());
    link.audio = link.pc->createDataChannel("quorvin-audio", audioChannel());
    for (const auto& channel : {link.control, link.audio})
    {
        // Captured as a string, because a callback holding its own channel's shared_ptr would keep
        // that channel alive.
        const std::string label = channel->label();
        channel->onOpen([rec, label] { rec->opened(label); });
        channel->onClosed([rec, label] { rec->closed(label); });
        channel->onMessage(
            [rec, label](std::vector<std::uint8_t> data) {
                rec->message(label, {true, std::string(data.begin(), data.end())});
            },
            [rec, label](std::string text) { rec->message(label, {false, std::move(text)}); });
    }
    if (withTrack)
        link.track = link.pc->addTrack(musicTrack());
    return link;
}

void Link::offerAndWait()
{
    pc->createOffer();
    auto rec = recorder;
    // Gathering ends when the STUN server answered; libnice repeats an unanswered request with
    // doubling waits, so a request whose answer a loaded machine was late with can hold it up
    // for seconds. The bound only catches a gathering that never ends.
    if (!rec->waitFor([rec] { return rec->gathered(); }, std::chrono::seconds(40)))
    {
        // Which step never ended: no gathering at all (the offer or its local description
        // never came back) or a gathering that never reported its end.
        const auto g = pc->gatheringState();
        throw std::runtime_error(std::string("ICE gathering did not complete (ours: ")
                                 + (g == qv::webrtc::GatheringState::New ? "never started" : "started, never complete")
                                 + ", the connection " + qv::webrtc::toString(pc->state()) + ")");
    }
}

// --- WebRtcTest --------------------------------------------------------------------------------

void WebRtcTest::SetUp()
{
    // FAIL and GTEST_SKIP return from here and the test body does not run; TearDown() still does,
    // on null pointers.
    if (!privateNetworkReady())
    {
        if (everyTestMustRun())
            FAIL() << "no private network namespace for the peer (run as root)";
        GTEST_SKIP() << "needs a private network namespace (run as root)";
    }
    // The namespace comes first: it gives our side kOurAddress, which the responder binds, and its
    // holder is the process whose network the peer enters.
    ns = std::make_unique<PeerNamespace>();
    stun = std::make_unique<StunResponder>(kOurAddress, kStunPort, kMappedAddress);
    peer = std::make_unique<AiortcPeer>(*ns);
}

void WebRtcTest::TearDown()
{
    peer.reset();
    stun.reset();
    ns.reset();
}

std::string WebRtcTest::connect(Link& link, bool echo)
{
    // Gathering has to be complete before the offer is read, since the candidates travel inside
    // the SDP and are not sent separately.
    link.offerAndWait();
    peer->command({{"cmd", "offer"}, {"sdp", link.offer()}, {"channels", channelSpecs()}, {"echo", echo}});
    const std::string answer = peer->takeEvent("answer")["sdp"];
    link.pc->setRemoteDescription(answer);
    auto rec = link.recorder;
    if (!rec->waitFor([rec] { return rec->opens("quorvin-control") == 1 && rec->opens("quorvin-audio") == 1; }))
        throw std::runtime_error("our channels did not open");
    if (!rec->waitForState(State::Connected))
        throw std::runtime_error("the connection did not report connected");
    // The two opens are taken in whatever order the channels report them.
    peerOpens.clear();
    while (peerOpens.size() < 2)
        peerOpens.push_back(peer->takeEvent("open"));
    return answer;
}

} // namespace qvtest
