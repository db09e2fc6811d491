// The Remote Session host end to end: an aiortc singer in a second network namespace answers
// the invitation, says hello, sends heartbeats, takes (whole, paused and resumed, cancelled,
// resumed by a new session after the first one timed out) and live microphone packets. The
// host's time limits run on a clock the test moves.

#include "WebRtcFixture.h"

#include "LiveMicIPC.h"
#include "livemic/LiveMicReceiver.h"
#include "remote/RemoteSessionHost.h"
#include "support/Sha256.h"
#include "takes/TakeFinalizer.h"

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qvtest
{
namespace
{
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The session that resumes a stalled take must say hello with the same key as the one that began
// it, so both sessions of the resume test share this constant.
const std::string kResumeKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Reads in binary, so sizes, hashes and comparisons cover the exact bytes. A file that cannot be
// opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds one live microphone packet: a 73-byte header, then 960 16-bit samples, so 73 + 2 * 960 =
// 1993 bytes. Header bytes not written here stay zero, and numbers go in with the machine's own
// byte order. The first 16 characters of liveId are copied, so it must be at least that long.
std::vector<std::uint8_t> qvlp(const std::string& liveId, std::uint32_t seq, std::uint64_t generation)
{
    std::vector<std::uint8_t> b(1993, 0);
    std::memcpy(b.data(), "QVLP", 4);
    b[4] = 2;
    std::memcpy(b.data() + 5, liveId.data(), 16);
    std::memcpy(b.data() + 21, &seq, 4);
    const std::uint16_t headerSize = 73;
    std::memcpy(b.data() + 39, &headerSize, 2);
    std::memcpy(b.data() + 41, &generation, 8);
    for (std::size_t i = 0; i < 960; ++i)
    {
        // A ramp that repeats after 48 samples, from -9600 up to 47 * 400 - 9600 = 9200. The
        // subtraction is unsigned and wraps for the first 24 values; the cast to 16 bits brings
        // the negative number back.
        const std::int16_t v = static_cast<std::int16_t>((i % 48) * 400 - 9600);
        std::memcpy(b.data() + 73 + 2 * i, &v, 2);
    }
    return b;
}

// Two lowercase digits per byte, high half first, so 0xFC becomes "fc". Packets travel to the peer
// inside a JSON command, which cannot carry raw bytes.
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Gives each test a temporary folder, a real receiver and a host that saves takes into that
// folder. The helpers play the singer through the fixture's peer, while the test itself acts as
// the desktop user by calling the host directly.
class RemoteSessionTest : public WebRtcTest
{
protected:
    void SetUp() override
    {
        WebRtcTest::SetUp();
        // A skip in the base's SetUp returns only from that function, so it is checked again here.
        // The folder then stays empty and both pointers null, which TearDown allows for.
        if (IsSkipped())
            return;
        setenv("QUORVIN_STUN_SERVER", (std::string("stun:") + kOurAddress + ":" + std::to_string(kStunPort)).c_str(), 1);
        // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to
        // a literal.
        char base[] = "/tmp/qv-remote-e2e-XXXXXX";
        folder = ::mkdtemp(base);
        recordings = folder / "rec";
        fs::create_directories(recordings);
        fs::create_directories(folder / "cues");
        ringPath = folder / "ring" / "LiveMicRingBuffer";
        // The host keeps working with this receiver by reference, so the receiver is made first
        // and its transport is set up before any session can start.
        receiver = std::make_unique<LiveMicReceiver>(juce::File(ringPath.string()));
        receiver->initializeTransport();
        host = std::make_unique<RemoteSessionHost>(
            *receiver, recordings.string(),
            [this](const json& metadata, const std::string& path) {
                // A finished take goes through the real local finalizer, so the tests can check
                // the files it leaves. The reply carries an empty takeId when the metadata has
                // none.
                const TakeCommitResult r = finalizeTakeLocally(metadata, path, recordings.string());
                return json{{"ok", r.ok}, {"takeId", metadata.value("takeId", "")}};
            },
            juce::File((folder / "cues").string()));
        // Real time still runs; the offset is added on top. Raising offsetMs by 31000 makes the
        // host see 31 seconds pass at once, but its limits are only sure to be applied at the next
        // tick().
        host->setClock([this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs.load()); });
    }

    void TearDown() override
    {
        // The host goes before the receiver it refers to, and both go before their files are
        // removed.
        host.reset();
        receiver.reset();
        if (!folder.empty())
            fs::remove_all(folder);
        WebRtcTest::TearDown();
    }

    /** A new session, answered by the singer, with both channels open on the singer's side. */
    void connectSinger(const std::string& name = "Ana")
    {
        // The invitation is not ready when create() returns: the state is "gathering" and the
        // document has no invitation yet, so the loop below polls for up to 200 * 50 ms = 10
        // seconds.
        json status = host->create("desktop-1", "Studio", true);
        EXPECT_EQ("gathering", status["state"]);
        EXPECT_FALSE(status.contains("invitation"));
        for (int i = 0; i < 200 && status["state"] != "invitation"; ++i)
        {
            std::this_thread::sleep_for(50ms);
            status = host->status();
        }
        ASSERT_EQ("invitation", status["state"]);
        const json invitation = status["invitation"];
        ASSERT_EQ("offer", invitation["type"]);
        sessionId = invitation["sessionId"];
        // The order is fixed: the peer needs the host's offer before it can produce an answer, and
        // the answer document has to name the session that the offer came from.
        peer->command({{"cmd", "offer"}, {"sdp", invitation["sdp"]}, {"channels", channelSpecs()}});
        const std::string sdp = peer->takeEvent("answer")["sdp"];
        const json answered = host->answer(
            {{"app", "QuorvinRemote"}, {"v", 1}, {"type", "answer"}, {"sessionId", sessionId}, {"name", name}, {"sdp", sdp}});
        EXPECT_EQ("connecting", answered["state"]);
        // The code depends on both descriptions, offer first. Computing it again from the two
        // texts exchanged here shows that the host used exactly those.
        EXPECT_EQ(RemoteSessionHost::securityCode(invitation["sdp"], sdp), answered["securityCode"]);
        // Counts the control and audio channels by their common prefix and passes over other
        // labels. Returning earlier would let a test send on a channel that is not open yet.
        for (int opened = 0; opened < 2;)
            if (peer->takeEvent("open", 20s).value("label", "").rfind("quorvin-", 0) == 0)
                ++opened;
    }

    // Only hands the message to the peer; it does not wait for the engine. Callers follow it with
    // expect() for the reply before they check state that the message changes.
    void say(const json& message)
    {
        peer->command({{"cmd", "text"}, {"label", "quorvin-control"}, {"text", message.dump()}});
    }

    /** The next control message of this type from the engine (earlier ones are passed over). */
    json expect(const std::string& type, const std::function<bool(const json&)>& also = {})
    {
        const json event = peer->take(
            [&](const json& e) {
                if (e.value("event", "") != "message" || e.value("label", "") != "quorvin-control" || !e.contains("text"))
                    return false;
                // Parsing without exceptions turns malformed text into a discarded value, which is
                // not an object, so such a message is passed over and does not end the test.
                const json m = json::parse(e["text"].get<std::string>(), nullptr, false);
                return m.is_object() && m.value("type", "") == type && (!also || also(m));
            },
            20s);
        return json::parse(event["text"].get<std::string>());
    }


    /** The singer sends [from, to) of the file in 16 KiB chunks, pipelined within its window,
        until the engine acknowledges the last byte. */
    void sendFile(const fs::path& path, std::size_t from, std::size_t to)
    {
        // The window of 256 KiB allows 16 chunks of 16 KiB to be unacknowledged at a time. The
        // length is a difference of unsigned values, so `to` must not be below `from`.
        peer->command({{"cmd", "upload"}, {"label", "quorvin-control"}, {"path", path.string()}, {"offset", from},
                       {"length", to - from}, {"chunk", 16384}, {"window", 256 * 1024}});
        const json uploaded = peer->takeEvent("uploaded", 60s);
        EXPECT_TRUE(uploaded.value("complete", false)) << uploaded.dump();
        // The reported offset counts from the start of the file, not of this call: sending from
        // 49152 to the end must report the whole file's size.
        EXPECT_EQ(to, uploaded.value("offset", std::size_t(0)));
    }

    // Walks the session from an open connection to "connected": the hello is answered with
    // "waiting", the host then stands at "approval", and only approve(true) lets the singer go on.
    // Fields in `extra` replace those of the same name in the hello.
    void helloAndApprove(const json& extra = json::object())
    {
        json hello = {{"type", "hello"}, {"resumeKey", kResumeKey}};
        hello.update(extra);
        say(hello);
        EXPECT_EQ(sessionId, expect("waiting")["sessionId"]);
        // Read straight after "waiting" arrived, so the host must have changed its state by the
        // time it tells the singer.
        EXPECT_EQ("approval", host->status()["state"]);
        EXPECT_EQ("connected", host->approve(true)["state"]);
        EXPECT_EQ(sessionId, expect("approved")["sessionId"]);
    }

    fs::path makeWav(const std::string& name, const std::string& seconds)
    {
        const fs::path path = folder / name;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The audio is 96000 bytes a second plus the file's header, so "1.5" gives a little over
        // 144000 bytes.
        EXPECT_EQ(0, runProgram({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth", seconds,
                                 "sine", "440"}));
        return path;
    }

    // Hash and size cover the whole file with its header, since that is what sendFile() transfers.
    json metadataOf(const fs::path& wav, const std::string& takeId)
    {
        const std::string audio = readFile(wav);
        return {{"takeId", takeId}, {"sha256", ::sha256Hex(std::string_view(audio))}, {"sizeBytes", audio.size()}, {"title", "Verse"},
                {"sampleRate", 48000}, {"bitDepth", 16}, {"channels", 1}};
    }

    // Looks only at the recordings folder itself, in no particular order. ".tmp" also matches
    // ".remote-resume.tmp", so an empty result for ".tmp" means that no partial take is left
    // either.
    std::vector<fs::path> withSuffix(const std::string& suffix) const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(recordings))
        {
            const std::string n = e.path().filename().string();
            // The length test comes first because the subtraction would wrap for a name shorter
            // than the suffix.
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(e.path());
        }
        return out;
    }

    fs::path folder, recordings, ringPath;
    std::unique_ptr<LiveMicReceiver> receiver;
    // Declared after the receiver, so that it is also destroyed first if the members are ever
    // released without TearDown.
    std::unique_ptr<RemoteSessionHost> host;
    // Atomic because the host may ask for the time on another thread than the test's.
    std::atomic<long long> offsetMs{0};
    // Set by connectSinger() for each new session; the checks on later messages compare against
    // it.
    std::string sessionId;
};

TEST_F(RemoteSessionTest, TakesArriveVerifiedPausedResumedAndCancelled)
{
    connectSinger("Ana");
    // The connect deadline passes without a hello: unavailable, but still open.
    offsetMs += 46000;
    // Moving the clock alone changes nothing that can be relied on; the tick makes the host
    // compare it with its deadlines.
    host->tick(true);
    json status = host->status();
    EXPECT_EQ("unavailable", status["state"]);
    EXPECT_EQ("Direct ICE connection timed out. Try another network; relay servers are not used.", status["error"]);
    // The late hello still leads through approval to "connected", so "unavailable" is not a final
    // state.
    helloAndApprove();
    say({{"type", "heartbeat"}});
    EXPECT_EQ(sessionId, expect("heartbeat")["sessionId"]);

    // A take paused half way and resumed from the acknowledged offset.
    const fs::path wav = makeWav("take.wav", "1.5");
    const std::string audio = readFile(wav);
    // The pause comes after 5 * 16384 = 81920 bytes, so the file must be clearly longer for the
    // second part to have something to send.
    ASSERT_GT(audio.size(), 100000u);
    const json metadata = metadataOf(wav, "take-a");
    say({{"type", "take_start"}, {"metadata", metadata}});
    EXPECT_EQ(0, expect("take_ack")["offset"]);
    sendFile(wav, 0, 5 * 16384);
    say({{"type", "take_pause"}});
    // Waiting for the reply before looking at the folder ensures that the host has dealt with the
    // pause.
    expect("take_paused");
    auto partials = withSuffix(".remote-resume.tmp");
    ASSERT_EQ(1u, partials.size());
    EXPECT_EQ(5u * 16384, fs::file_size(partials[0]));
    // The same metadata again makes this a resumption: the acknowledged offset is the size of the
    // partial file, 81920, and not 0 as for a new take.
    say({{"type", "take_start"}, {"metadata", metadata}});
    EXPECT_EQ(5 * 16384, expect("take_ack")["offset"]);
    sendFile(wav, 5 * 16384, audio.size());
    say({{"type", "take_finish"}});
    EXPECT_EQ("take-a", expect("take_complete")["takeId"]);

    EXPECT_TRUE(withSuffix(".tmp").empty());
    const auto wavs = withSuffix(".wav");
    ASSERT_EQ(1u, wavs.size());
    EXPECT_EQ(audio, readFile(wavs[0]));
    const json sidecar = json::parse(readFile(withSuffix(".json").at(0)));
    // The transfer method, singer name and session id are not in the metadata the singer sent, so
    // they show what the host adds before the take is finalized.
    EXPECT_EQ("remote_p2p", sidecar["transferMethod"]);
    EXPECT_EQ("Ana", sidecar["singerName"]);
    EXPECT_EQ(sessionId, sidecar["remoteSessionId"]);
    EXPECT_EQ(metadata["sha256"], sidecar["sha256"]);

    // A cancelled take leaves nothing behind.
    const fs::path second = makeWav("second.wav", "0.5");
    say({{"type", "take_start"}, {"metadata", metadataOf(second, "take-b")}});
    expect("take_ack");
    // 32768 bytes of a file of more than 48000, so the cancellation meets a take that is still
    // incomplete.
    sendFile(second, 0, 2 * 16384);
    say({{"type", "take_cancel"}});
    expect("take_canceled");
    EXPECT_TRUE(withSuffix(".tmp").empty());
    // The one remaining recording is the first take: cancelling the second must not touch it.
    EXPECT_EQ(1u, withSuffix(".wav").size());

    // The reject path: a new session, refused by the desktop user.
    host->close();
    // close() on a connected session tells the singer before the connection goes, and leaves the
    // host idle.
    expect("ended");
    EXPECT_EQ("idle", host->status()["state"]);
}

TEST_F(RemoteSessionTest, StalledTakeOfATimedOutSessionResumesInTheNextSession)
{
    connectSinger();
    helloAndApprove();
    const fs::path wav = makeWav("take.wav", "1");
    const std::string audio = readFile(wav);
    const json metadata = metadataOf(wav, "take-c");
    say({{"type", "take_start"}, {"metadata", metadata}});
    expect("take_ack");
    sendFile(wav, 0, 3 * 16384);

    // No chunk for 31 s (the singer's heartbeat keeps the session): the take is paused.
    offsetMs += 31000;
    // Sent after the clock has moved and answered before the tick, so the host counts the singer's
    // silence from the new time. Without it, 31 seconds of silence would end the session as well,
    // and the take's own limit would not be seen alone.
    say({{"type", "heartbeat"}});
    expect("heartbeat");
    host->tick(true);
    // Matches on the sentence too, so another error message cannot satisfy the check.
    expect("error", [](const json& m) { return m["error"] == "Recording transfer timed out. Retry the saved take."; });
    ASSERT_EQ(1u, withSuffix(".remote-resume.tmp").size());
    EXPECT_EQ(0, host->status()["takeBytes"]);

    // The singer falls silent: 15.5 s later the session is closed; the partial stays.
    offsetMs += 15500;
    // The clock is now 46.5 seconds ahead, but what counts is the 15.5 seconds since the last
    // heartbeat.
    host->tick(true);
    expect("ended");
    EXPECT_EQ("idle", host->status()["state"]);
    ASSERT_EQ(1u, withSuffix(".remote-resume.tmp").size());

    // A new session with the same resume key continues from the bytes on disk.
    connectSinger();
    helloAndApprove();
    say({{"type", "take_start"}, {"metadata", metadata}});
    // 49152 bytes were acknowledged in the first session. Getting that offset here shows that the
    // partial was found by key and metadata although the session id is new.
    EXPECT_EQ(3 * 16384, expect("take_ack")["offset"]);
    sendFile(wav, 3 * 16384, audio.size());
    say({{"type", "take_finish"}});
    EXPECT_EQ("take-c", expect("take_complete")["takeId"]);
    EXPECT_TRUE(withSuffix(".tmp").empty());
    ASSERT_EQ(1u, withSuffix(".wav").size());
    EXPECT_EQ(audio, readFile(withSuffix(".wav")[0]));

    // No plug-in client: the next tick ends the session.
    host->tick(false);
    expect("ended");
    EXPECT_EQ("idle", host->status()["state"]);
}

TEST_F(RemoteSessionTest, LiveMicPacketsReachTheRing)
{
    connectSinger();
    helloAndApprove();
    say({{"type", "live_start"}});
    const json ready = expect("live_ready");
    const std::string liveId = ready["liveId"];
    // Has to hold before packets are built, because qvlp() copies 16 characters without checking
    // the length.
    ASSERT_EQ(32u, liveId.size());
    const std::uint64_t generation = ready["generation"];
    const LiveMicStatus started = receiver->getStatus();
    EXPECT_EQ(liveId, started.sessionId);
    EXPECT_EQ("remote_p2p", started.activeRoute);

    std::vector<std::string> packets;
    // Two packets, one byte too short and one byte too long, go ahead of the valid ones. Were they
    // accepted, the counter checked below would reach 27 instead of 25.
    auto wrong = qvlp(liveId, 0, generation);
    wrong.pop_back();
    packets.push_back(hex(wrong)); // 1992 bytes
    wrong.push_back(0);
    wrong.push_back(0);
    packets.push_back(hex(wrong)); // 1994 bytes
    constexpr int kPackets = 25;
    for (int seq = 0; seq < kPackets; ++seq)
        packets.push_back(hex(qvlp(liveId, static_cast<std::uint32_t>(seq), generation)));
    peer->command({{"cmd", "bytes"}, {"label", "quorvin-audio"}, {"hex", packets}});
    // Says that the peer has sent the packets, not that the engine has received them, hence the
    // polling below.
    peer->takeEvent("sent");

    const int fd = ::open(ringPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A shared mapping shows the receiver's writes as they happen, and it stays valid after the
    // descriptor is closed.
    void* map = ::mmap(nullptr, sizeof(LiveMicIPC::SharedData), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(MAP_FAILED, map);
    const auto* ring = static_cast<const LiveMicIPC::SharedData*>(map);
    // Waits at most 200 * 25 ms = 5 seconds. The exact comparisons after it then show that the
    // packets of wrong size were left out: 25 packets, 25 * 1993 = 49825 bytes.
    for (int i = 0; i < 200 && ring->packetsReceived.load() < kPackets; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(std::uint64_t(kPackets), ring->packetsReceived.load());
    EXPECT_EQ(std::uint64_t(kPackets) * 1993, ring->bytesReceived.load());
    EXPECT_EQ(generation, ring->generation.load());
    // Waited for separately, so the test does not assume that samples are in the ring as soon as
    // their packets are counted.
    for (int i = 0; i < 200 && ring->writeIndex.load() == 0; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_GT(ring->writeIndex.load(), 0u);
    EXPECT_STREQ("remote_p2p", ring->activeRoute);
    ::munmap(map, sizeof(LiveMicIPC::SharedData));

    // The music cue: a cue message with the session id on the control channel, the packet as
    // RTP on the music track.
    // RTP version 2, an abs-capture-time extension, payload type 111, a stereo Opus frame of silence.
    std::vector<std::uint8_t> rtp = {0x90, 111, 0, 7, 0, 0, 3, 0xC0, 0x51, 0x56, 0x43, 0x55, 0xBE, 0xDE, 0x00, 0x03, 0x17,
                                     0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFF, 0xFE};
    // The message is given without a session id; the host adds it, as the check on the received
    // cue shows.
    EXPECT_TRUE(host->sendMusic(rtp, {{"type", "cue_timing"}, {"songSamples", 5}}));
    const json cue = expect("cue_timing");
    EXPECT_EQ(sessionId, cue["sessionId"]);
    EXPECT_EQ(5, cue["songSamples"]);
    // An empty packet is allowed: the control message goes out alone and the call still succeeds.
    EXPECT_TRUE(host->sendMusic({}, {{"type", "cue_status"}, {"streaming", false}}));
    expect("cue_status");
    // The singer's side may miss the very first packets of a new SRTP stream: the test sends
    // until one arrives, as the cue sender's steady stream would.
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i)
    {
        // The low byte of the RTP sequence number, running from 8 to at most 107 after the first
        // packet's 7. A repeated number would be dropped by SRTP as a replay.
        rtp[3] = static_cast<std::uint8_t>(8 + i);
        EXPECT_TRUE(host->sendMusic(rtp, {{"type", "cue_timing"}}));
        std::this_thread::sleep_for(20ms);
        peer->command({{"cmd", "rtp"}});
        const json got = peer->takeEvent("rtp")["packets"];
        // Compares the payload alone, the last three bytes of the packet, since the header and
        // extension are not part of it.
        for (const auto& p : got)
            heard = heard || (p["ssrc"] == kMusicSsrc && p["payload"] == "fcfffe");
    }
    EXPECT_TRUE(heard);

    say({{"type", "heartbeat"}});
    expect("heartbeat");
    say({{"type", "live_stop"}});
    expect("live_stopped");
    EXPECT_FALSE(receiver->getStatus().active);
    EXPECT_EQ("remote", receiver->getStatus().stoppedBy);

    // Rejection: the next session is refused and ended.
    connectSinger();
    // No resume key this time: the hello is still answered with "waiting".
    say({{"type", "hello"}});
    expect("waiting");
    // The channels are open, but music is refused until the session is approved.
    EXPECT_FALSE(host->sendMusic(rtp, {{"type", "cue_timing"}}));
    // The call itself reports "rejected", while status() afterwards gives "idle".
    EXPECT_EQ(json({{"ok", true}, {"state", "rejected"}}), host->approve(false));
    // Both reach the singer although the connection closes right after them.
    EXPECT_EQ(sessionId, expect("rejected")["sessionId"]);
    expect("ended");
    EXPECT_EQ("idle", host->status()["state"]);
}

} // namespace
} // namespace qvtest
