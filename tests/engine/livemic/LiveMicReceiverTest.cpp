#include "livemic/LiveMicReceiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

const std::string kSessionId = "0123456789abcdef-rest-of-the-id-xyz";

Bytes qvlpV2(const std::string& token, uint32_t seq, uint64_t generation, const std::vector<int16_t>& samples)
{
    Bytes b(73 + 2 * samples.size(), 0);
    std::memcpy(b.data(), "QVLP", 4);
    b[4] = 2;
    std::memcpy(b.data() + 5, token.data(), std::min<size_t>(16, token.size()));
    std::memcpy(b.data() + 21, &seq, 4);
    const uint16_t headerSize = 73;
    std::memcpy(b.data() + 39, &headerSize, 2);
    std::memcpy(b.data() + 41, &generation, 8);
    std::memcpy(b.data() + 73, samples.data(), 2 * samples.size());
    return b;
}

struct ReceiverFixture : ::testing::Test
{
    std::string folder;
    std::unique_ptr<LiveMicReceiver> receiver;
    std::vector<std::string> lines;
    std::mutex linesMutex;

    ReceiverFixture()
    {
        char base[] = "/tmp/qv-receiver-XXXXXX";
        folder = ::mkdtemp(base);
        receiver = std::make_unique<LiveMicReceiver>(juce::File(folder + "/ring/LiveMicRingBuffer"));
        receiver->setLogCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back(line);
        });
    }

    ~ReceiverFixture() override
    {
        receiver.reset();
        if (mapped != nullptr)
            ::munmap(mapped, LiveMicIPC::kFileSize);
        juce::File(folder).deleteRecursively();
    }

    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const auto& line : lines)
            if (line == text)
                return true;
        return false;
    }

    int start(const std::string& mode = "balanced")
    {
        return receiver->startSession(kSessionId, 48000, 1, 16, mode, "wifi_lan");
    }

    /** The ring mapped as a plug-in maps it (after initializeTransport). */
    LiveMicIPC::SharedData* ring()
    {
        if (mapped == nullptr)
        {
            const std::string path = folder + "/ring/LiveMicRingBuffer";
            const int fd = ::open(path.c_str(), O_RDWR);
            void* address = ::mmap(nullptr, LiveMicIPC::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            if (address != MAP_FAILED)
                mapped = static_cast<LiveMicIPC::SharedData*>(address);
        }
        return mapped;
    }

    /** A plug-in that has just read, holding `fill` frames, with a 256-frame block at 48 kHz.
        With aheadMs its last read is stamped that far ahead of our clock: until then it
        counts as having just read, so what it holds does not shrink while a test looks. */
    void pluginHolds(uint64_t fill, uint64_t aheadMs = 0, uint32_t block = 256)
    {
        auto* r = ring();
        const uint64_t w = r->writeIndex.load();
        r->readIndex.store(w > fill ? w - fill : 0);
        r->hostBlockSize.store(block);
        r->hostSampleRate.store(48000);
        r->lastReadMs.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count())
                             + aheadMs);
    }

    LiveMicIPC::SharedData* mapped = nullptr;

    void send(uint32_t seq, uint64_t generation = 0, int16_t value = 1000)
    {
        const Bytes b = qvlpV2(kSessionId.substr(0, 16), seq, generation, std::vector<int16_t>(960, value));
        receiver->processPacket(b.data(), static_cast<int>(b.size()));
    }
};
} // namespace

TEST_F(ReceiverFixture, SessionsNeedTheRingAndTheSupportedFormat)
{
    EXPECT_EQ(-1, start()); // no ring mapped yet
    receiver->initializeTransport();
    struct Case
    {
        int rate, channels, bits;
        bool ok;
    };
    for (const auto& c : std::vector<Case> { { 44100, 1, 16, false }, { 48000, 2, 16, false }, { 48000, 1, 32, false },
                                             { 48000, 1, 8, false }, { 48000, 1, 24, true }, { 48000, 1, 16, true } })
    {
        const int port = receiver->startSession(kSessionId, c.rate, c.channels, c.bits, "balanced", "wifi_lan");
        EXPECT_EQ(c.ok ? receiver->getUdpPort() : -1, port) << c.rate << " " << c.channels << " " << c.bits;
    }
    EXPECT_GT(receiver->getUdpPort(), 0);
}

TEST_F(ReceiverFixture, StatusBeforeAnySessionAndTheGenerationSeed)
{
    const LiveMicStatus s = receiver->getStatus();
    EXPECT_EQ("idle", s.state);
    EXPECT_EQ("balanced", s.latencyMode);
    EXPECT_EQ("unknown", s.activeRoute);
    EXPECT_EQ(150, s.jitterBufferMaxMs);
    EXPECT_EQ(0, s.estimatedLatencyMs);
    EXPECT_FALSE(s.ipcValid);
    const uint64_t g = receiver->getSessionGeneration();
    EXPECT_EQ(0u, g & 0xFFFF);
    EXPECT_EQ(0u, g >> 62);
}

TEST_F(ReceiverFixture, LatencyProfiles)
{
    receiver->initializeTransport();
    struct Case
    {
        const char* mode;
        int packet, target, min, max, sharedTarget, safety;
    };
    const std::vector<Case> cases = {
        { "low", 10, 35, 20, 80, 15, 15 },       { "balanced", 20, 80, 50, 160, 25, 20 },
        { "remote", 20, 120, 80, 400, 25, 20 },  { "stable", 30, 180, 100, 300, 50, 40 },
        { "fast", 20, 80, 50, 160, 25, 20 },     { "Low", 20, 80, 50, 160, 25, 20 },
    };
    for (const auto& c : cases)
    {
        ASSERT_GT(start(c.mode), 0);
        const LiveMicStatus s = receiver->getStatus();
        EXPECT_EQ(c.mode, s.latencyMode);
        EXPECT_EQ((std::vector<int> { c.packet, c.target, c.min, c.max, c.sharedTarget, c.safety }),
                  (std::vector<int> { s.packetDurationMs, s.jitterBufferTargetMs, s.jitterBufferMinMs,
                                      s.jitterBufferMaxMs, s.sharedMemoryTargetMs, s.pluginSafetyBufferMs }))
            << c.mode;
        // Nothing written yet: the estimate is the jitter target the plug-in will buffer.
        EXPECT_EQ(c.target, s.estimatedLatencyMs) << c.mode;
        EXPECT_TRUE(logged("Session started: sampleRate=48000 mode=" + std::string(c.mode) + " generation="
                           + std::to_string(receiver->getSessionGeneration())
                           + " udpPort=" + std::to_string(receiver->getUdpPort())));
    }
}

TEST_F(ReceiverFixture, LossCountsAndFarGaps)
{
    receiver->initializeTransport();
    ASSERT_GT(start(), 0);
    const uint64_t generation = receiver->getSessionGeneration();
    for (uint32_t seq : { 0u, 1u, 2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u })
        send(seq, generation);
    LiveMicStatus s = receiver->getStatus();
    EXPECT_EQ(10, s.packetsReceived);
    EXPECT_EQ(2, s.packetsLost);
    EXPECT_FLOAT_EQ(0.16666667f, s.packetLossPercent);
    EXPECT_EQ("streaming", s.state);

    // A sequence number far ahead is one lost gap, not one concealment per missing packet.
    for (uint32_t seq : { 1000000000u, 1000000001u, 1000000002u, 1000000003u })
        send(seq, 0);
    s = receiver->getStatus();
    EXPECT_EQ(2 + (1000000000 - 12), s.packetsLost);
    EXPECT_EQ(14, s.packetsReceived);
    EXPECT_EQ((12u + 8u + 4u) * 960u, s.framesWritten);

    // Stale token and stale generation: dropped.
    const Bytes stale = qvlpV2("another-session!", 1000000004u, generation, std::vector<int16_t>(960, 1));
    receiver->processPacket(stale.data(), static_cast<int>(stale.size()));
    send(1000000004u, generation - 1);
    EXPECT_EQ(14, receiver->getStatus().packetsReceived);
}

TEST_F(ReceiverFixture, RelayedPacketAndHeartbeats)
{
    receiver->initializeTransport();
    ASSERT_GT(start("remote"), 0);
    const uint64_t generation = receiver->getSessionGeneration();
    const Bytes relayed = qvlpV2(kSessionId.substr(0, 16), 1, generation, std::vector<int16_t>(960, 16384));
    ASSERT_EQ(1993u, relayed.size());
    receiver->processPacket(relayed.data(), 1993);
    LiveMicStatus s = receiver->getStatus();
    EXPECT_EQ(1, s.packetsReceived);
    EXPECT_EQ(960u, s.framesWritten);
    EXPECT_EQ(1993u, s.bytesReceived);

    const uint64_t before = receiver->getStatus().lastHeartbeatMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    receiver->heartbeat(kSessionId, 0, "remote");
    receiver->heartbeat("other", generation, "remote");
    receiver->heartbeat(kSessionId.substr(0, 16), generation, "remote");
    EXPECT_EQ(before, receiver->getStatus().lastHeartbeatMs);
    receiver->heartbeat(kSessionId, generation, "remote");
    EXPECT_LT(before, receiver->getStatus().lastHeartbeatMs);

    receiver->stopSession("remote", "session_ended");
    s = receiver->getStatus();
    EXPECT_EQ("stopped", s.state);
    EXPECT_FALSE(s.active || s.isStreaming);
    EXPECT_EQ("session_ended", s.stopReason);
    EXPECT_TRUE(logged("Session stopped."));
    // After a stop nothing is taken.
    receiver->processPacket(relayed.data(), 1993);
    EXPECT_EQ(1, receiver->getStatus().packetsReceived);
}

TEST_F(ReceiverFixture, PacketsFromTheSocketNeedTheSessionsSender)
{
    receiver->initializeTransport();
    // A session fed only through processPacket takes nothing from the socket.
    ASSERT_GT(start(), 0);
    const Bytes b = qvlpV2(kSessionId.substr(0, 16), 1, 0, std::vector<int16_t>(960, 1));
    juce::DatagramSocket sender(false);
    ASSERT_EQ(b.size(), static_cast<size_t>(sender.write("127.0.0.1", receiver->getUdpPort(), b.data(),
                                                         static_cast<int>(b.size()))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, receiver->getStatus().packetsReceived);

    ASSERT_GT(receiver->startSession(kSessionId, 48000, 1, 16, "balanced", "wifi_lan", "127.0.0.1"), 0);
    sender.write("127.0.0.1", receiver->getUdpPort(), b.data(), static_cast<int>(b.size()));
    for (int i = 0; i < 200 && receiver->getStatus().packetsReceived == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, receiver->getStatus().packetsReceived);
}

TEST_F(ReceiverFixture, AGapWaitsAsLongAsThePluginsPlayoutLasts)
{
    receiver->initializeTransport();
    struct Case
    {
        const char* name;
        bool reading;
        uint64_t fill;                 // what the plug-in holds when the packets behind the gap come
        std::vector<uint32_t> behind;  // the packets after packet 3, which is missing
        int lost;
        uint64_t written;
    };
    // Balanced: 20 ms packets, the profile waits for 4 packets behind a gap when nobody
    // plays. A plug-in whose read stays stamped "just now" never runs short: its playout
    // decides, and no count does.
    const std::vector<Case> cases = {
        { "plug-in holds 40 ms: wait", true, 1920, { 4 }, 0, 1920 },
        { "plug-in holds 100 ms: wait past the profile's count", true, 4800, { 4, 5, 6, 7, 8, 9 }, 0, 1920 },
        { "plug-in holds a block's worth only: still a block to play, so wait", true, 300, { 4 }, 0, 1920 },
        { "nobody reads: the count of queued packets decides", false, 0, { 4, 5, 6 }, 0, 1920 },
        { "nobody reads: the fourth packet behind conceals", false, 0, { 4, 5, 6, 7 }, 1, 7 * 960 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_GT(start(), 0);
        send(1);
        send(2);
        if (c.reading)
            pluginHolds(c.fill, 5000);
        for (const uint32_t seq : c.behind)
            send(seq);
        const LiveMicStatus s = receiver->getStatus();
        EXPECT_EQ(c.lost, s.packetsLost);
        EXPECT_EQ(c.written, ring()->writeIndex.load());
        if (c.lost == 0)
        {
            // Packet 3 comes: everything follows in order, nothing was lost.
            send(3);
            EXPECT_EQ(0, receiver->getStatus().packetsLost);
            EXPECT_EQ((2 + 1 + c.behind.size()) * 960u, ring()->writeIndex.load());
        }
        else
        {
            // Packet 3's place continues the signal (a constant 1000 / 32768) instead of a hole.
            for (uint64_t n = 1920; n < 2880; ++n)
                ASSERT_NEAR(1000.0f / 32768.0f, ring()->samples[n % LiveMicIPC::kCapacityFrames], 1e-4f) << "frame " << n;
            send(3); // late: dropped as ever
            EXPECT_EQ(1, receiver->getStatus().packetsLost);
            EXPECT_EQ(c.written, ring()->writeIndex.load());
        }
    }
}

TEST_F(ReceiverFixture, AGapIsGivenUpOnJustBeforeTheBlockThatWouldRunShort)
{
    receiver->initializeTransport();
    // The plug-in reads 4096-frame blocks (85 ms) and holds 20 ms: its next block already
    // finds too little, and it comes 85 ms after the last. A packet late by less than that
    // is in time; one that does not come is concealed before that block reads.
    // Packet 3 20 ms late; a session in which a loaded machine stretched that towards the
    // deadline (packet 3 handled only after 60 ms) tells nothing, and is tried again.
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt)
    {
        ASSERT_GT(start(), 0);
        send(1);
        send(2);
        pluginHolds(960, 0, 4096);
        const auto read = std::chrono::steady_clock::now();
        send(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send(3);
        if (std::chrono::steady_clock::now() - read > std::chrono::milliseconds(60))
            continue;
        judged = true;
        EXPECT_EQ(0, receiver->getStatus().packetsLost) << "in time for the plug-in's next block";
        EXPECT_EQ(4u * 960u, ring()->writeIndex.load());
    }
    EXPECT_TRUE(judged) << "no session where packet 3 came within 60 ms of the read";

    // The receive thread's wake-up on a loaded machine can come late by more than the few
    // milliseconds it leaves before the block: the earliest of up to five sessions is the
    // one its deadline, not the scheduler, decided. None comes long before the block.
    auto earliest = std::chrono::nanoseconds::max();
    for (int attempt = 0; attempt < 5 && earliest >= std::chrono::milliseconds(85); ++attempt)
    {
        SCOPED_TRACE(attempt);
        ASSERT_GT(start(), 0);
        send(1);
        send(2);
        pluginHolds(960, 0, 4096);
        const auto read = std::chrono::steady_clock::now();
        send(4);
        for (int i = 0; i < 300 && receiver->getStatus().packetsLost == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // When the engine wrote the concealment (its write stamp, on the same steady clock), not
        // when this thread, polling on a busy machine, saw it.
        const auto concealedAfter =
            std::chrono::nanoseconds(ring()->sharedMemoryWriteTimestampNs.load()) - read.time_since_epoch();
        EXPECT_EQ(1, receiver->getStatus().packetsLost);
        EXPECT_GE(ring()->writeIndex.load(), 4u * 960u) << "packet 3 concealed, packet 4 written";
        EXPECT_GE(concealedAfter, std::chrono::milliseconds(60)) << "not long before it";
        earliest = std::min(earliest, concealedAfter);
        std::printf("    session %d: concealed %.1f ms after the read\n", attempt + 1,
                    std::chrono::duration<double, std::milli>(concealedAfter).count());
    }
    EXPECT_LT(earliest, std::chrono::milliseconds(85)) << "before the block that would run short";
}

TEST_F(ReceiverFixture, WithNothingQueuedTheNextPacketIsGivenUpOnBeforeThePluginRunsDry)
{
    receiver->initializeTransport();
    ASSERT_GT(start(), 0);
    send(1);
    send(2);
    // The plug-in holds 1500 frames and reads on; no packet comes. Before its next block would
    // find too little, the receive thread conceals packet 3, then 4 and 5, and stops there:
    // the concealment has faded out and the stream has stalled.
    pluginHolds(1500);
    for (int i = 0; i < 500 && ring()->writeIndex.load() < 1920 + 3 * 960; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1920u + 3 * 960u, ring()->writeIndex.load());
    EXPECT_EQ(0, receiver->getStatus().packetsLost) << "not lost until the stream goes on";
    EXPECT_NEAR(1000.0f / 32768.0f, ring()->samples[1920 + 100], 1e-4f);

    // Packet 3 comes after all: it is late, and the three given up on count as lost now.
    send(3);
    EXPECT_EQ(3, receiver->getStatus().packetsLost);
    EXPECT_EQ(3u * 960u + 960u, ring()->droppedFrames.load());
    send(6);
    EXPECT_EQ(1920u + 4 * 960u, ring()->writeIndex.load());
    EXPECT_EQ(3, receiver->getStatus().packetsLost);
}

TEST_F(ReceiverFixture, TheEstimateIsTheAudioAheadOfEachPacketNotPlusItsDuration)
{
    receiver->initializeTransport();
    ASSERT_GT(start(), 0);
    // A plug-in that holds 30 ms ahead of every packet as it arrives (and 50 ms just after),
    // with a 256-frame block: each packet's first frame plays 30 ms after it came.
    for (uint32_t seq = 1; seq <= 40; ++seq)
    {
        if (seq > 2)
            pluginHolds(1440, 5000);
        send(seq);
    }
    const LiveMicStatus s = receiver->getStatus();
    EXPECT_EQ(50, s.sharedMemoryFillMs);
    EXPECT_NEAR(30, s.estimatedLatencyMs, 1);
}

TEST_F(ReceiverFixture, ABurstFromTheSocketIsTakenWholeAndOtherSendersAreLeftOut)
{
    // More datagrams at once than one read takes, the session's phone (127.0.0.1) and another
    // address (127.0.0.2) interleaved: every packet of the phone counts once, in order, and
    // nothing of the other sender does.
    receiver->initializeTransport();
    ASSERT_GT(receiver->startSession(kSessionId, 48000, 1, 16, "balanced", "wifi_lan", "127.0.0.1"), 0);
    auto boundTo = [](const char* address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)) << address;
        return fd;
    };
    const int phone = boundTo("127.0.0.1");
    const int other = boundTo("127.0.0.2");
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(receiver->getUdpPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    constexpr int kPackets = 60; // with the other sender's, what the socket's buffer holds at once
    for (int seq = 1; seq <= kPackets; ++seq)
    {
        const Bytes b = qvlpV2(kSessionId.substr(0, 16), static_cast<uint32_t>(seq), 0, { static_cast<int16_t>(seq) });
        ASSERT_EQ(static_cast<ssize_t>(b.size()),
                  ::sendto(phone, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        if (seq % 4 == 0)
            ::sendto(other, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    for (int i = 0; i < 300 && receiver->getStatus().packetsReceived < kPackets; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto status = receiver->getStatus();
    EXPECT_EQ(kPackets, status.packetsReceived);
    EXPECT_EQ(0, status.packetsLost);
    EXPECT_EQ(static_cast<uint64_t>(kPackets) * 75, status.bytesReceived);
    EXPECT_TRUE(logged("WARNING: Ignoring Live Mic UDP packet from unexpected sender 127.0.0.2"));
    // The samples reached the ring in sequence order (the last few may still wait in the
    // jitter buffer for the profile's count behind them).
    auto* r = ring();
    ASSERT_NE(nullptr, r);
    const uint64_t written = r->writeIndex.load();
    EXPECT_GE(written, static_cast<uint64_t>(kPackets - 8));
    for (uint64_t n = 0; n < written; ++n)
        ASSERT_EQ(static_cast<float>(n + 1) / 32768.0f, r->samples[n % LiveMicIPC::kCapacityFrames]) << n;
    ::close(phone);
    ::close(other);
}
