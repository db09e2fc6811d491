// The WebRTC layer against aiortc, an independent WebRTC stack, inside namespaces of our own.

#include "remote/RemoteSessionDocuments.h"
#include "TestRun.h"
#include "WebRtcFixture.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

using namespace qvtest;
using qv::webrtc::State;
using namespace std::chrono_literals;

namespace
{

// getline cuts at the line feed and the carriage return is dropped here, so "v=0\r\na=x\r\n" gives
// {"v=0", "a=x"} with no empty entry at the end. count() compares whole lines and depends on that.
std::vector<std::string> lines(const std::string& sdp)
{
    std::vector<std::string> out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

/** The lines of one media section ("audio", "application"), its m= line first. */
std::vector<std::string> section(const std::string& sdp, const std::string& kind)
{
    std::vector<std::string> out;
    // Lines before the first m= line belong to the session and are left out. Every m= line sets
    // the flag anew, so a section ends where the next begins, and two sections of the same kind
    // would come back joined. Without a match the result is empty.
    bool inside = false;
    for (const auto& line : lines(sdp))
    {
        if (line.rfind("m=", 0) == 0)
            inside = line.rfind("m=" + kind + " ", 0) == 0;
        if (inside)
            out.push_back(line);
    }
    return out;
}

// Matches whole lines, so an expected result of 1 fails for a duplicated line as well as for a
// missing one.
int count(const std::vector<std::string>& in, const std::string& line)
{
    return int(std::count(in.begin(), in.end(), line));
}

// Searches the whole description, not one media section, and keeps the order in which the lines
// stand.
std::vector<std::string> candidates(const std::string& sdp)
{
    std::vector<std::string> out;
    for (const auto& line : lines(sdp))
        if (line.rfind("a=candidate:", 0) == 0)
            out.push_back(line);
    return out;
}

/** A music packet as the music-cue sender writes it: RTP with the abs-capture-time extension. */
std::vector<std::uint8_t> musicPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, std::uint64_t captureMs)
{
    // NTP time counts from 1900 and captureMs from 1970; the constant is the number of seconds
    // between the two.
    const std::uint64_t seconds = captureMs / 1000 + 2208988800ull;
    // The milliseconds left over become a 32-bit binary fraction: 500 gives (500 << 32) / 1000 =
    // 0x80000000. The remainder is below 1000, so the shift fits in 64 bits and the result stays
    // below 2^32, clear of the seconds it is joined with.
    const std::uint64_t fraction = ((captureMs % 1000) << 32) / 1000;
    const std::uint64_t ntp = (seconds << 32) | fraction;
    // The fixed RTP header takes 12 bytes: version 2 with the extension bit, the marker bit over
    // payload type 111 (0x6F, or 0xEF when set), then sequence, timestamp and SSRC, high byte
    // first. The SSRC bytes are 1364607829, the value in the offer's a=ssrc lines. Next come the
    // extension header, whose length of 3 counts 32-bit words, and 0x17: extension id 1, as in the
    // offer's extmap, with 7 + 1 = 8 bytes of data.
    std::vector<std::uint8_t> p = {0x90, std::uint8_t(marker ? 0xEF : 0x6F), std::uint8_t(sequence >> 8), std::uint8_t(sequence),
                                   std::uint8_t(timestamp >> 24), std::uint8_t(timestamp >> 16), std::uint8_t(timestamp >> 8),
                                   std::uint8_t(timestamp), 0x51, 0x56, 0x43, 0x55, 0xBE, 0xDE, 0x00, 0x03, 0x17};
    // High byte first, as RTP fields go on the wire.
    for (int shift = 56; shift >= 0; shift -= 8)
        p.push_back(std::uint8_t(ntp >> shift));
    // Padding to a full word: 1 id byte, 8 time bytes and 3 zeros make the 12 bytes announced
    // above. The payload therefore starts at 12 + 4 + 12 = 28, the offset the music test cuts at.
    p.insert(p.end(), {0, 0, 0});
    p.insert(p.end(), {0xFC, 0xFF, 0xFE}); // a stereo Opus frame of silence
    return p;
}

// Two lowercase digits for each byte, high half first, so 0x0A becomes "0a". The music test
// compares this text with what the peer reports.
std::string hex(const std::uint8_t* data, std::size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Stops at the first accepted attempt, so a packet is queued once at most. A refusal carries no
// reason here: a packet that can never be sent is also retried, for at least two seconds, before
// the result is false.
bool sendPaced(qv::webrtc::AudioTrack& track, const std::vector<std::uint8_t>& packet)
{
    for (int attempt = 0; attempt < 2000; ++attempt)
    {
        if (track.sendRtp(packet))
            return true;
        std::this_thread::sleep_for(1ms); // the track's queue is full: let it drain
    }
    return false;
}

// Returns the whole event, from which callers read size, kind, sha256 or text. The defaults let
// events without an "event" or "label" key be passed over instead of throwing.
nlohmann::json takeMessage(AiortcPeer& peer, const std::string& label)
{
    return peer.take([&](const nlohmann::json& e) { return e.value("event", "") == "message" && e.value("label", "") == label; });
}

} // namespace

// --- the offer ---------------------------------------------------------------------------------

class WebRtcOfferTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then does not run the test
        // body, so no test sees ns or stun as null.
        if (!privateNetworkReady())
        {
            // Where every test has to run, a missing namespace counts as a failure; a skip would
            // let the run pass without these tests.
            if (everyTestMustRun())
                FAIL() << "no private network namespace for the peer (run as root)";
            GTEST_SKIP() << "needs a private network namespace (run as root)";
        }
        ns = std::make_unique<PeerNamespace>();
        stun = std::make_unique<StunResponder>(kOurAddress, kStunPort, kMappedAddress);
    }
    // Members are destroyed in reverse order, so the responder declared below goes before the
    // namespace, mirroring the order in SetUp.
    std::unique_ptr<PeerNamespace> ns;
    std::unique_ptr<StunResponder> stun;
};

TEST_F(WebRtcOfferTest, OfferIsPublishedOnceGatheredWithEveryCandidateAndTheEditedMusicSection)
{
    // The second argument asks for the music track: with true the offer has an audio section, with
    // false it has none.
    auto link = Link::make(Link::stunConfig(), true);
    EXPECT_FALSE(link.pc->localDescription());
    EXPECT_EQ(link.pc->gatheringState(), qv::webrtc::GatheringState::New);
    // Before this call there is no local description at all. It appears with gathering complete,
    // which is why the checks below can read the candidates from the offer itself.
    link.offerAndWait();
    EXPECT_EQ(link.pc->gatheringState(), qv::webrtc::GatheringState::Complete);
    const std::string offer = link.offer();
    ASSERT_FALSE(offer.empty());

    // What webrtcbin cannot be told is edited before set-local-description; reading the local
    // description back shows webrtcbin kept the edits.
    const auto audio = section(offer, "audio");
    ASSERT_FALSE(audio.empty());
    // The port between the two parts is left open, but the line must end in 111, so a further
    // payload type after it would fail.
    EXPECT_TRUE(audio.front().rfind("m=audio ", 0) == 0 && audio.front().ends_with(" UDP/TLS/RTP/SAVPF 111")) << audio.front();
    for (const char* line : {"a=mid:quorvin-music", "a=sendonly", "a=rtpmap:111 opus/48000/2",
                             "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=224000",
                             "a=ssrc:1364607829 cname:quorvin-music", "a=ssrc:1364607829 msid:quorvin-cue quorvin-music",
                             "a=msid:quorvin-cue quorvin-music",
                             "a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"})
        EXPECT_EQ(count(audio, line), 1) << line << "\n" << offer;
    // The same 32768 bytes are the limit that the message size test probes from both sides.
    const auto application = section(offer, "application");
    EXPECT_EQ(count(application, "a=max-message-size:32768"), 1) << offer;
    EXPECT_EQ(section(offer, "video").size(), 0u);
    // The space before the name makes it match a whole entry's beginning in the BUNDLE list,
    // wherever it stands there.
    const auto all = lines(offer);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& l) {
        return l.rfind("a=group:BUNDLE ", 0) == 0 && l.find(" quorvin-music") != std::string::npos;
    })) << offer;

    // Non-trickle: the host and the server-reflexive candidate are in the published offer;
    // UDP only, no relay, never loopback when another interface exists.
    const auto found = candidates(offer);
    EXPECT_GT(stun->requests(), 0);
    const auto has = [&](const std::string& part) {
        return std::any_of(found.begin(), found.end(), [&](const std::string& c) { return c.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(std::string(" ") + kOurAddress + " ")) << offer;
    EXPECT_TRUE(has(std::string(" ") + kMappedAddress + " ") && has(" typ srflx raddr ")) << offer;
    for (const auto& c : found)
    {
        EXPECT_NE(c.find(" UDP "), std::string::npos) << c;
        EXPECT_EQ(c.find("typ relay"), std::string::npos) << c;
        EXPECT_EQ(c.find("127.0.0.1"), std::string::npos) << c;
    }

    // The invitation built from it passes our own description rules.
    const auto invitation = RemoteSessionDocuments::invitation("0123456789abcdef0123456789abcdef", "d", "n", 1, offer);
    EXPECT_NO_THROW(RemoteSessionDocuments::validateDescription(invitation, "offer"));
}

TEST_F(WebRtcOfferTest, WithoutStunOnlyLoopbackIsGathered)
{
    // A default configuration names no STUN server. The responder from SetUp is running all the
    // same, so the zero requests checked at the end show that it was not asked.
    auto link = Link::make(qv::webrtc::Configuration{}, false);
    link.offerAndWait();
    const std::string offer = link.offer();
    const auto found = candidates(offer);
    // Without this guard an empty list would pass the loop below unchecked.
    ASSERT_FALSE(found.empty()) << offer;
    for (const auto& c : found)
    {
        EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
        EXPECT_NE(c.find(" typ host"), std::string::npos) << c;
    }
    EXPECT_EQ(section(offer, "audio").size(), 0u);
    EXPECT_EQ(count(section(offer, "application"), "a=max-message-size:32768"), 1);
    EXPECT_EQ(stun->requests(), 0);
}

TEST_F(WebRtcOfferTest, MisuseIsRefusedWithErrors)
{
    // The cases are a wrong scheme, a missing host, ports on either side of the range 1 to 65535,
    // and a host with a space. The constructor itself must throw, before any offer is made.
    for (const char* url : {"turn:192.168.77.1:3478", "stun:", "stun:host:0", "stun:host:70000", "stuns:host", "stun:a b",
                            "http://host"})
    {
        qv::webrtc::Configuration config;
        config.stunServer = url;
        EXPECT_THROW(qv::webrtc::PeerConnection{config}, qv::webrtc::Error) << url;
    }

    // The order of the calls below is the test: the same kinds of call are tried before the offer,
    // after it and after close. Setup calls throw, while sends on something not yet open return
    // false.
    auto link = Link::make(Link::stunConfig(), true);
    EXPECT_THROW(link.pc->setRemoteDescription("v=0\r\n"), qv::webrtc::Error); // no offer yet
    EXPECT_FALSE(link.track->sendRtp(musicPacket(0, 0, true, 0)));                 // not connected
    EXPECT_FALSE(link.control->sendText("x"));
    link.offerAndWait();
    // Once the offer exists its contents are fixed: a second offer, a further channel and a
    // further track are all refused.
    EXPECT_THROW(link.pc->createOffer(), qv::webrtc::Error);
    EXPECT_THROW(link.pc->createDataChannel("late", {.protocol = "", .id = 4, .ordered = true, .maxRetransmits = std::nullopt}), qv::webrtc::Error);
    EXPECT_THROW(link.pc->addTrack(musicTrack()), qv::webrtc::Error);
    EXPECT_THROW(link.pc->setRemoteDescription("this is no description"), qv::webrtc::Error);
    EXPECT_THROW(link.pc->setRemoteDescription(link.offer()), qv::webrtc::Error); // our own offer is no answer
    // The description is the one refused above, now given to a closed connection. The state must
    // still be Closed after that refusal.
    link.pc->close();
    EXPECT_THROW(link.pc->setRemoteDescription(link.offer()), qv::webrtc::Error);
    EXPECT_EQ(link.pc->state(), State::Closed);
}

// --- a connected peer ----------------------------------------------------------------------------

TEST_F(WebRtcTest, PreNegotiatedChannelsOpenWithTheirIdsAndDelivery)
{
    auto link = Link::make(Link::stunConfig(), true);
    const std::string answer = connect(link);

    EXPECT_TRUE(link.control->isOpen());
    EXPECT_TRUE(link.audio->isOpen());
    // Both ends must name the same stream number, since pre-negotiated channels do not agree on
    // one over the wire. These ids return below as the keys "0" and "2" of the peer's stream
    // report.
    EXPECT_EQ(link.control->id(), 0);
    EXPECT_EQ(link.audio->id(), 2);
    // Keyed by label, so the order in which the peer reported the channels does not matter. A
    // channel it never reported reads as null and fails the comparisons instead of ending the
    // test.
    std::map<std::string, nlohmann::json> seen;
    for (const auto& e : peerOpens)
        seen[e["label"]] = e;
    EXPECT_EQ(seen["quorvin-control"]["id"], 0);
    EXPECT_EQ(seen["quorvin-control"]["ordered"], true);
    EXPECT_TRUE(seen["quorvin-control"]["maxRetransmits"].is_null());
    EXPECT_EQ(seen["quorvin-control"]["protocol"], "quorvin.remote.v1.control");
    EXPECT_EQ(seen["quorvin-audio"]["id"], 2);
    EXPECT_EQ(seen["quorvin-audio"]["ordered"], false);
    // With no retransmission and no ordering, a lost audio message stays lost and does not hold up
    // later ones.
    EXPECT_EQ(seen["quorvin-audio"]["maxRetransmits"], 0);
    EXPECT_EQ(seen["quorvin-audio"]["protocol"], "quorvin.remote.v1.audio");

    // On the wire: the control stream's chunks are ordered, the audio stream's unordered.
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE(link.control->sendText("control " + std::to_string(i)));
        ASSERT_TRUE(link.audio->sendBinary(binaryPayload(1993, i)));
    }
    // Once these five messages are taken the peer has received them, so its report can be expected
    // to show at least five ordered chunks on stream 0.
    for (int i = 0; i < 5; ++i)
        takeMessage(*peer, "quorvin-control");
    // The audio stream is unordered and unacknowledged by the test, so its chunks may still be
    // in flight: ask for the peer's stream report until both streams are in it (bounded).
    nlohmann::json streams;
    // At most 50 rounds with 100 ms between them, so about five seconds plus the peer's replies.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        peer->command({{"cmd", "sctp"}});
        streams = peer->takeEvent("sctp")["streams"];
        if (streams.is_object() && streams.contains("0") && streams.contains("2")
            && streams["2"].value("unordered", 0) >= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop may also have run out, so its condition is checked again before the entries are
    // read.
    ASSERT_TRUE(streams.is_object() && streams.contains("0") && streams.contains("2")) << streams.dump();
    EXPECT_GE(streams["0"]["ordered"].get<int>(), 5);
    EXPECT_EQ(streams["0"]["unordered"], 0);
    // One chunk is enough, although five messages were sent, because this channel does not repeat
    // what is lost. The control stream, which does, must show all five.
    EXPECT_GE(streams["2"]["unordered"].get<int>(), 1);
    EXPECT_EQ(streams["2"]["ordered"], 0);

    // aiortc's real answer passes the answer rules, and both ends can derive the code.
    const auto document = nlohmann::json{{"app", "QuorvinRemote"}, {"v", 1}, {"type", "answer"},
                                         {"sessionId", "0123456789abcdef0123456789abcdef"}, {"sdp", answer}};
    EXPECT_NO_THROW(RemoteSessionDocuments::validateDescription(document, "answer"));
    // Checks that a code can be derived from the two descriptions and how long it is, not which
    // code it is.
    EXPECT_EQ(RemoteSessionDocuments::securityCode(link.offer(), answer).size(), 14u);
    EXPECT_EQ(link.pc->remoteDescription().value_or(""), answer);
}

TEST_F(WebRtcTest, MessagesTravelBothWaysUpToTheMaximumSize)
{
    auto link = Link::make(Link::stunConfig(), false);
    connect(link);

    struct Size
    {
        const char* kind;
        std::size_t size;
    };
    // One byte and the full 32768 are tried for both kinds, with a size in between for binary.
    const Size sizes[] = {{"text", 1}, {"text", 32768}, {"binary", 1}, {"binary", 16384}, {"binary", 32768}};
    int seed = 0;
    for (const auto& s : sizes)
    {
        // A new seed for each case gives it contents of its own. Both ends generate the same bytes
        // from kind, size and seed, so the peer's message can be compared with the one we sent.
        ++seed;
        SCOPED_TRACE(std::string(s.kind) + " " + std::to_string(s.size));
        const bool text = std::string(s.kind) == "text";
        // ours -> peer
        const std::string expected = text ? textPayload(s.size, seed) : [&] {
            auto b = binaryPayload(s.size, seed);
            return std::string(b.begin(), b.end());
        }();
        ASSERT_TRUE(text ? link.control->sendText(expected) : link.control->sendBinary(expected.data(), expected.size()));
        // The peer reports a size and a hash rather than the contents, so the comparison is made
        // on the hash of what was sent.
        const auto got = takeMessage(*peer, "quorvin-control");
        EXPECT_EQ(got["kind"], s.kind);
        EXPECT_EQ(got["size"], s.size);
        EXPECT_EQ(got["sha256"], sha256Hex(expected.data(), expected.size()));
        // peer -> ours
        const auto before = link.recorder->messages("quorvin-control").size();
        // The message count is read before this command, so a reply that arrives at once is still
        // seen as new.
        peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", s.kind}, {"size", s.size}, {"seed", seed}});
        auto rec = link.recorder;
        ASSERT_TRUE(rec->waitFor([&] { return rec->messages("quorvin-control").size() == before + 1; }));
        const auto message = rec->messages("quorvin-control").back();
        EXPECT_EQ(message.binary, !text);
        // Compared as a plain truth value, so a mismatch does not print up to 32768 bytes twice.
        EXPECT_TRUE(message.data == expected);
    }

    // One byte over the limit: refused on send, dropped on receive (and the channel goes on).
    EXPECT_FALSE(link.control->sendText(textPayload(32769, 0)));
    EXPECT_FALSE(link.control->sendBinary(binaryPayload(32769, 0)));
    EXPECT_TRUE(link.control->isOpen());
    const auto before = link.recorder->messages("quorvin-control").size();
    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "binary"}, {"size", 32769}, {"seed", 1}});
    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "text"}, {"size", 32769}, {"seed", 1}});
    // The control channel is ordered, so when this small message arrives the two oversized ones
    // before it have already been dealt with.
    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "text"}, {"size", 5}, {"seed", 3}});
    auto rec = link.recorder;
    ASSERT_TRUE(rec->waitFor([&] { return rec->messages("quorvin-control").size() > before; }));
    // Leaves time for a surplus message to show up, so that the exact count below means something.
    std::this_thread::sleep_for(100ms);
    const auto after = rec->messages("quorvin-control");
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().data, textPayload(5, 3));
    EXPECT_TRUE(link.control->sendText("still open"));
    // "still open" has 10 characters.
    EXPECT_EQ(takeMessage(*peer, "quorvin-control")["size"], 10);
}

TEST_F(WebRtcTest, BufferedAmountRisesAndDrains)
{
    auto link = Link::make(Link::stunConfig(), false);
    connect(link);
    EXPECT_EQ(link.control->bufferedAmount(), 0u);
    const auto block = binaryPayload(32768, 9);
    std::size_t peak = 0;
    for (int i = 0; i < 40; ++i)
    {
        // 40 blocks of 32768 bytes make 1310720 bytes, queued without a pause. The amount is read
        // after every send because the queue drains meanwhile and the highest value may lie in the
        // middle.
        ASSERT_TRUE(link.control->sendBinary(block));
        peak = std::max(peak, link.control->bufferedAmount());
    }
    EXPECT_GT(peak, 0u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(takeMessage(*peer, "quorvin-control")["size"], 32768);
    // The peer having a message does not mean that its acknowledgement is back here, so the amount
    // may reach zero a little later. Up to 200 waits of 10 ms are allowed.
    for (int i = 0; i < 200 && link.control->bufferedAmount() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(link.control->bufferedAmount(), 0u);
}

TEST_F(WebRtcTest, MessagesQueuedBeforeCloseStillArrive)
{
    auto link = Link::make(Link::stunConfig(), false);
    connect(link);
    const auto block = binaryPayload(32768, 4);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(link.control->sendBinary(block));
    ASSERT_TRUE(link.control->sendText("last words"));
    // If the queue had already drained, the rest would say nothing about messages still waiting at
    // close, so the test stops here in that case.
    ASSERT_GT(link.control->bufferedAmount(), 0u);
    link.pc->close();
    // Delivery is in order, so the 40 blocks must come out before the text that was queued last.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(takeMessage(*peer, "quorvin-control")["size"], 32768) << i;
    EXPECT_EQ(takeMessage(*peer, "quorvin-control").value("text", ""), "last words");
}

TEST_F(WebRtcTest, MusicPacketsArriveUnchangedButForSrtp)
{
    auto link = Link::make(Link::stunConfig(), true);
    connect(link);
    ASSERT_TRUE(link.track->isOpen());

    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 150; ++i)
    {
        // The sequence starts at 65500 to cross its 16-bit wrap: packet 35 has 65535 and packet 36
        // has 0. The timestamp advances by 960, which is 20 ms at 48 kHz, matching the capture
        // time. It starts above the signed 32-bit range and ends at 4000143040, short of its own
        // wrap.
        sent.push_back(musicPacket(std::uint16_t(65500 + i), 960u * std::uint32_t(i) + 4000000000u, i == 0, 1700000000000ull + 20ull * std::uint64_t(i)));
        ASSERT_TRUE(sendPaced(*link.track, sent.back())) << i;
        std::this_thread::sleep_for(2ms);
    }
    // One byte less than the fixed RTP header of 12 bytes.
    EXPECT_FALSE(link.track->sendRtp(sent[0].data(), 11));
    auto version1 = sent[0];
    // Changes the two version bits from 2 to 1 and leaves the extension bit set, so the version is
    // the one thing wrong with this packet.
    version1[0] = 0x50;
    EXPECT_FALSE(link.track->sendRtp(version1));

    nlohmann::json packets;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        peer->command({{"cmd", "rtp"}});
        packets = peer->takeEvent("rtp")["packets"];
        if (packets.size() >= 150)
            break;
        std::this_thread::sleep_for(50ms);
    }
    // Exactly 150: nothing was lost, and neither of the two refused packets went out.
    ASSERT_EQ(packets.size(), 150u);
    for (std::size_t i = 0; i < 150; ++i)
    {
        const auto& p = packets[i];
        const auto& s = sent[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p["ssrc"], kMusicSsrc);
        // The mask repeats the wrap of the 16-bit field: for i = 36, 65536 becomes 0.
        EXPECT_EQ(p["seq"], (65500 + i) & 0xFFFF);
        EXPECT_EQ(p["ts"], 960u * i + 4000000000u);
        EXPECT_EQ(p["pt"], 111);
        EXPECT_EQ(p["marker"], i == 0);
        // Bytes 12 to 27 are the extension, its 4-byte header included; the 3 payload bytes follow
        // from 28.
        EXPECT_EQ(p["ext"], hex(s.data() + 12, 16));
        EXPECT_EQ(p["payload"], hex(s.data() + 28, s.size() - 28));
    }
}

TEST_F(WebRtcTest, CallbacksMaySendAndClose)
{
    auto link = Link::make(Link::stunConfig(), false);
    connect(link);

    // The peer's text generator writes "abcd" for seed 0 and "bcde" for seed 1. The callback
    // reaches its own channel through a weak pointer, as the product's do: a shared one would
    // keep the channel, and with it the callback, alive for ever.
    auto control = link.control;
    const std::weak_ptr<qv::webrtc::DataChannel> weakControl = control;
    auto* pc = link.pc.get();
    // Atomic because the callback runs on another thread than the test that reads them.
    std::atomic<bool> closedInside{false};
    std::atomic<int> afterClose{0};
    // Replaces the message handlers of the control channel alone. The recorder goes on counting
    // closes and states, which the end of this test depends on.
    control->onMessage(nullptr, [weakControl, pc, &closedInside, &afterClose](std::string text) {
        // Comes first so that a message delivered once the close has begun is counted whatever its
        // text.
        if (closedInside)
            ++afterClose;
        if (text == "abcd")
        {
            const auto channel = weakControl.lock();
            ASSERT_TRUE(channel);
            EXPECT_TRUE(channel->sendText("pong")); // a send from inside a callback
        }
        if (text == "bcde")
        {
            // Set before close(), so that a callback running while close() is still at work counts
            // as too late.
            closedInside = true;
            pc->close(); // a close from inside a callback
        }
    });
    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "text"}, {"size", 4}, {"seed", 0}});
    // The pong shows that the first callback ran and could send, before the second message
    // triggers the close.
    EXPECT_EQ(takeMessage(*peer, "quorvin-control")["sha256"], sha256Hex("pong", 4));

    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "text"}, {"size", 4}, {"seed", 1}});
    auto rec = link.recorder;
    ASSERT_TRUE(rec->waitForState(State::Closed));
    EXPECT_TRUE(closedInside);
    EXPECT_EQ(rec->closes("quorvin-control"), 1);
    EXPECT_EQ(rec->closes("quorvin-audio"), 1);
    EXPECT_FALSE(control->isOpen());
    EXPECT_FALSE(control->sendText("after close"));
    link.pc->close(); // again, from another thread: returns at once
    EXPECT_EQ(afterClose.load(), 0);
}

TEST_F(WebRtcTest, NoCallbackRunsAfterResetOrClose)
{
    auto link = Link::make(Link::stunConfig(), false);
    connect(link);
    auto rec = link.recorder;

    // Reset the audio channel's callbacks: its messages are no longer delivered.
    link.audio->resetCallbacks();
    for (int i = 0; i < 3; ++i)
        peer->command({{"cmd", "send"}, {"label", "quorvin-audio"}, {"kind", "binary"}, {"size", 100}, {"seed", i}});
    // Control and audio are separate streams, so this message arriving proves nothing about the
    // audio ones. Whether any of those were delivered is checked at the very end, after the pause.
    peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "binary"}, {"size", 100}, {"seed", 0}});
    ASSERT_TRUE(rec->waitFor([&] { return rec->messages("quorvin-control").size() == 1; }));

    // Close while the peer keeps sending: every callback is done when close() returns.
    for (int i = 0; i < 200; ++i)
        peer->command({{"cmd", "send"}, {"label", "quorvin-control"}, {"kind", "binary"}, {"size", 2000}, {"seed", i}});
    // A few of the 200 messages have arrived, so the close below falls into a running stream
    // rather than before or after it.
    ASSERT_TRUE(rec->waitFor([&] { return rec->messages("quorvin-control").size() > 5; }));
    link.pc->close();
    // Read as soon as close() has returned; the same number 300 ms later shows that no callback
    // came after it.
    const int atClose = rec->callbacks();
    const auto states = rec->states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), State::Closed);
    EXPECT_EQ(rec->closes("quorvin-control"), 1);
    EXPECT_EQ(rec->closes("quorvin-audio"), 0); // reset before
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec->callbacks(), atClose);
    EXPECT_TRUE(rec->messages("quorvin-audio").empty());
}

TEST_F(WebRtcTest, PeerThatClosesIsReportedClosed)
{
    auto link = Link::make(Link::stunConfig(), true);
    connect(link);
    peer->command({{"cmd", "close"}});
    auto rec = link.recorder;
    ASSERT_TRUE(rec->waitForState(State::Closed, 10s)) << qv::webrtc::toString(link.pc->state());
    // Waited for separately from the state, so the test does not demand that the channels close
    // before the state changes.
    EXPECT_TRUE(rec->waitFor([&] { return rec->closes("quorvin-control") == 1 && rec->closes("quorvin-audio") == 1; }));
    EXPECT_FALSE(link.control->isOpen());
    EXPECT_FALSE(link.control->sendText("gone"));
    EXPECT_FALSE(link.track->isOpen());
    EXPECT_FALSE(link.track->sendRtp(musicPacket(1, 1, false, 1)));
    // Closing our side after the peer has done so must not add a different last state.
    link.pc->close();
    EXPECT_EQ(link.recorder->states().back(), State::Closed);
}

TEST_F(WebRtcTest, PeerThatVanishesIsDisconnectedThenFailed)
{
    auto config = Link::stunConfig();
    // Short limits keep the test quick. The idle waits below last 200 ms longer than the first
    // limit, so a connection wrongly judged by silence alone would show up as disconnected.
    config.disconnectedAfter = 2000ms;
    config.failedAfter = 4000ms;
    auto link = Link::make(config, false);
    connect(link);
    auto rec = link.recorder;

    // A message from the peer that arrives after everything sent so far: from then on the
    // path owes nothing, whatever the timing of the peer's acknowledgements and keep-alives.
    const auto peerAnswers = [&](const std::string& text) {
        // Counted before the command, so that a fast reply is not mistaken for an old message.
        const auto before = rec->messages("quorvin-control").size();
        peer->command({{"cmd", "text"}, {"label", "quorvin-control"}, {"text", text}});
        return rec->waitFor([&] { return rec->messages("quorvin-control").size() > before; });
    };

    // An idle connection stays connected; a message the peer answers keeps it so.
    ASSERT_TRUE(peerAnswers("settled"));
    std::this_thread::sleep_for(config.disconnectedAfter + 200ms);
    EXPECT_EQ(link.pc->state(), State::Connected);
    ASSERT_TRUE(link.control->sendText("still there?"));
    takeMessage(*peer, "quorvin-control");
    ASSERT_TRUE(peerAnswers("here"));
    std::this_thread::sleep_for(config.disconnectedAfter + 200ms);
    EXPECT_EQ(link.pc->state(), State::Connected);

    // The peer stops answering: disconnected; it answers again: connected.
    peer->pause();
    // Silence alone does not count against an idle peer, so something must be sent that stays
    // unanswered.
    ASSERT_TRUE(link.control->sendText("hello?"));
    ASSERT_TRUE(rec->waitForState(State::Disconnected, 30s));
    peer->resume();
    ASSERT_TRUE(rec->waitForState(State::Connected, 30s));
    // The "hello?" sent during the pause is not lost: it reaches the peer after it resumes.
    takeMessage(*peer, "quorvin-control");

    // Gone for good: disconnected, then failed; the channels close.
    peer->pause();
    ASSERT_TRUE(link.control->sendText("anyone?"));
    ASSERT_TRUE(rec->waitForState(State::Failed, 30s));
    const auto states = rec->states();
    // The next check reads the last state but one, so the list must be long enough first.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 2], State::Disconnected);
    // One for each pause. A third would mean that the connection also dropped out during an idle
    // wait.
    EXPECT_EQ(std::count(states.begin(), states.end(), State::Disconnected), 2);
    EXPECT_TRUE(rec->waitFor([&] { return rec->closes("quorvin-control") == 1; }));
    EXPECT_FALSE(link.control->isOpen());
    peer->resume();
}

TEST_F(WebRtcTest, CreateAndCloseTwentyTimesWithoutLeaks)
{
    // The link is local to the lambda, so it is destroyed before the next cycle and before
    // anything is counted. Even numbers run with the music track and odd ones without.
    const auto cycle = [&](int i) {
        auto link = Link::make(Link::stunConfig(), i % 2 == 0);
        connect(link);
        ASSERT_TRUE(link.control->sendText("cycle " + std::to_string(i)));
        takeMessage(*peer, "quorvin-control");
        link.pc->close();
        EXPECT_EQ(link.pc->state(), State::Closed);
    };
    // Two rounds cover both variants, with and without music, before the baseline is taken.
    for (int i = 0; i < 2; ++i) // warm-up: GStreamer's registry, plug-ins and shared threads
        cycle(i);
    std::this_thread::sleep_for(200ms);
    const int threads = countThreads();
    const int descriptors = countDescriptors();
    // Twenty rounds, ten of each variant, so even a small loss per cycle adds up to a clear
    // difference.
    for (int i = 2; i < 22; ++i)
        cycle(i);
    int threadsAfter = 0;
    for (int i = 0; i < 50; ++i) // threads of the last cycle may still be ending
    {
        threadsAfter = countThreads();
        if (threadsAfter <= threads)
            break;
        std::this_thread::sleep_for(20ms);
    }
    // Fewer is accepted as well, because threads of the warm-up may still have been part of the
    // baseline.
    EXPECT_LE(threadsAfter, threads);
    // Counted after the wait for ending threads, which gives the last cycle time to finish.
    EXPECT_LE(countDescriptors(), descriptors);
}
