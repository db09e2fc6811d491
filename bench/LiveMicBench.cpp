// Live Mic through the real UDP socket: packets at a steady rate with loss and reordering.
// Prints the engine's latency from packet receipt to ring write (the ring header's two
// steady-clock stamps) at p50 / p99 / max, the cost of processPacket per packet, and checks
// that every sample sits in its frame and that "packetsLost" equals the packets dropped.
//
//   live-mic [--packets N] [--rate PACKETS_PER_SECOND]

#include "livemic/LiveMicReceiver.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// At the 48000 Hz session rate used below, 960 samples are 20 ms, so the default 50 packets per
// second is real time.
constexpr int kFrame = 960;
// A packet carries just the first 16 characters, "bench000-0000-40"; the session and heartbeat
// calls take the whole string.
const std::string kSessionId = "bench000-0000-4000-8000-000000000000";

// Gives each place in a packet a recognisable value from -30000 to 29999: sample 0 of packet 0 is
// -30000, of packet 1 -29669. Samples step by 7 and packets by 331, which is no multiple of 7, so
// audio shifted by a whole packet or a few samples does not match.
int16_t patternSample(uint32_t seq, int i)
{
    return static_cast<int16_t>(static_cast<int>((seq * 331u + static_cast<uint32_t>(i) * 7u) % 60000u) - 30000);
}

// Builds one datagram of 73 header bytes and 1920 bytes of samples, 1993 in all, in the host's
// byte order; header bytes not set here stay zero. The generation's offset, 41, is used again in
// main, where prepared packets are restamped, so the two must change together.
std::vector<uint8_t> packet(uint32_t seq, uint64_t generation)
{
    std::vector<uint8_t> b(73 + 2 * kFrame, 0);
    std::memcpy(b.data(), "QVLP", 4);
    b[4] = 2;
    std::memcpy(b.data() + 5, kSessionId.data(), 16);
    std::memcpy(b.data() + 21, &seq, 4);
    const uint16_t headerSize = 73;
    std::memcpy(b.data() + 39, &headerSize, 2);
    std::memcpy(b.data() + 41, &generation, 8);
    for (int i = 0; i < kFrame; ++i)
    {
        const int16_t v = patternSample(seq, i);
        std::memcpy(b.data() + 73 + 2 * i, &v, 2);
    }
    return b;
}

double percentile(std::vector<double> values, double p)
{
    // Without this, size() - 1 would wrap around for an empty list.
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int packets = 10000;
    double rate = 50.0;
    // Options are read as name and value pairs; an unknown pair is skipped and a last name without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--packets") == 0)
            packets = std::max(100, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rate") == 0)
            rate = std::max(1.0, std::atof(argv[i + 1]));
    }

    char base[] = "/tmp/qv-bench-XXXXXX";
    const std::string folder = ::mkdtemp(base);
    const juce::File ringFile(folder + "/ring/LiveMicRingBuffer");
    int exitCode = 0;
    {
        // The receiver lives in this inner scope so that it is destroyed before the folder holding
        // its ring file is deleted.
        LiveMicReceiver receiver(ringFile);
        receiver.setLogCallback([](const std::string&) {});
        receiver.initializeTransport();
        const int port = receiver.startSession(kSessionId, 48000, 1, 16, "balanced", "wifi_lan", "127.0.0.1");
        if (port < 1)
        {
            std::fprintf(stderr, "live-mic: no session (no socket or ring)\n");
            return 1;
        }
        const uint64_t generation = receiver.getSessionGeneration();

        const int fd = ::open(ringFile.getFullPathName().toRawUTF8(), O_RDWR);
        // A shared mapping of the receiver's own ring file, so its writes show up here directly;
        // it stays valid after the descriptor is closed.
        auto* ring = static_cast<LiveMicIPC::SharedData*>(
            ::mmap(nullptr, LiveMicIPC::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);

        // The send order: 1 % of the packets dropped (never two in a row, none at the end),
        // and 1 % swapped with their successor.
        std::mt19937 random(20240501);
        std::vector<bool> dropped(static_cast<size_t>(packets), false);
        std::vector<uint32_t> order;
        int droppedCount = 0;
        for (int s = 0; s < packets; ++s)
        {
            // Packet 0 is kept because the frame check counts from it, and the last 20 are kept so
            // that every gap is followed by packets that arrive.
            if (s > 0 && s < packets - 20 && !dropped[static_cast<size_t>(s - 1)] && random() % 100 == 0)
            {
                dropped[static_cast<size_t>(s)] = true;
                ++droppedCount;
            }
        }
        for (int s = 0; s < packets; ++s)
            if (!dropped[static_cast<size_t>(s)])
                order.push_back(static_cast<uint32_t>(s));
        int swapped = 0;
        // Starts at 1 to keep packet 0 first, and the bound leaves the last 20 entries in order.
        for (size_t k = 1; k + 21 < order.size(); ++k)
            if (random() % 100 == 0)
            {
                std::swap(order[k], order[k + 1]);
                ++swapped;
                // Steps over the successor just moved, so pairs never overlap and no packet is
                // displaced by more than one place.
                ++k;
            }

        juce::DatagramSocket sender(false);
        std::vector<double> latencyUs;
        uint64_t verified = 0, mismatched = 0, checkedUpTo = 0;
        const auto interval = std::chrono::duration<double>(1.0 / rate);
        auto next = std::chrono::steady_clock::now();
        std::printf("live-mic: %d packets at %.0f/s, %d dropped, %d swapped pairs, UDP port %d\n", packets, rate,
                    droppedCount, swapped, port);
        auto lastHeartbeat = std::chrono::steady_clock::now();
        for (uint32_t seq : order)
        {
            if (std::chrono::steady_clock::now() - lastHeartbeat > std::chrono::seconds(1))
            {
                receiver.heartbeat(kSessionId, generation, "bench"); // what the phone posts
                lastHeartbeat = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_until(next);
            // Advances from the schedule, not from the current time, so one late packet does not
            // lower the average rate.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
            // Read before sending; read afterwards, it could already include this packet and the
            // wait below would run to its deadline.
            const auto before = ring->packetsReceived.load(std::memory_order_acquire);
            const auto datagram = packet(seq, generation);
            sender.write("127.0.0.1", port, datagram.data(), static_cast<int>(datagram.size()));
            // Bounds the wait, so a datagram that is never counted costs two seconds instead of
            // hanging the run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (ring->packetsReceived.load(std::memory_order_acquire) == before
                   && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Wait for the write that this packet caused, if any, to be published.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint64_t received = ring->packetReceivedTimestampNs.load(std::memory_order_relaxed);
            const uint64_t written = ring->sharedMemoryWriteTimestampNs.load(std::memory_order_acquire);
            if (written >= received && received != 0)
                latencyUs.push_back(static_cast<double>(written - received) / 1000.0);

            // Every frame written since the last check: frame f is sample f % 960 of packet
            // f / 960; a dropped packet's place holds its concealment (any value in range),
            // and the cross-fade out of it covers the first 192 frames of the next packet.
            const uint64_t w = ring->writeIndex.load(std::memory_order_acquire);
            // Resumes where the last check ended, or at the oldest frame the ring still holds if
            // more than its capacity has been written since.
            for (uint64_t f = std::max(checkedUpTo, w > LiveMicIPC::kCapacityFrames ? w - LiveMicIPC::kCapacityFrames : 0);
                 f < w; ++f)
            {
                // Frame 2000, for example, is sample 80 of packet 2.
                const auto s = static_cast<uint32_t>(f / kFrame);
                const int i = static_cast<int>(f % kFrame);
                const bool concealed = s < dropped.size() && dropped[s];
                const bool crossFaded = i < 192 && s > 0 && s - 1 < dropped.size() && dropped[s - 1];
                const float value = ring->samples[f % LiveMicIPC::kCapacityFrames];
                // Exact comparison works because a 16-bit integer divided by 32768 has an exact
                // float value; the range test also fails for NaN.
                const bool ok = concealed || crossFaded ? value >= -1.0f && value <= 1.0f
                                                        : value == static_cast<float>(patternSample(s, i)) / 32768.0f;
                if (ok)
                    ++verified;
                else
                    ++mismatched;
            }
            checkedUpTo = w;
        }

        // Taken before the next startSession, so the loss count belongs to the socket run. Swapped
        // packets must not appear in it, or the comparison with droppedCount fails.
        const LiveMicStatus status = receiver.getStatus();
        std::printf("receipt to ring write: p50 %.1f us, p99 %.1f us, max %.1f us (%zu writes)\n",
                    percentile(latencyUs, 0.50), percentile(latencyUs, 0.99), percentile(latencyUs, 1.0),
                    latencyUs.size());
        std::printf("frames: %llu in their place, %llu wrong; packetsLost %d, dropped %d: %s\n",
                    static_cast<unsigned long long>(verified), static_cast<unsigned long long>(mismatched),
                    status.packetsLost, droppedCount, status.packetsLost == droppedCount ? "match" : "MISMATCH");
        // Exit code 2 marks a failed check: a wrong frame, a differing loss count, or a p99
        // latency of 1 ms or more.
        if (mismatched != 0 || status.packetsLost != droppedCount || percentile(latencyUs, 0.99) >= 1000.0)
            exitCode = 2;
        ::munmap(ring, LiveMicIPC::kFileSize);

        // processPacket alone, in process, on a fresh session.
        receiver.startSession(kSessionId, 48000, 1, 16, "balanced", "wifi_lan");
        const uint64_t g2 = receiver.getSessionGeneration();
        // Built ahead so that generating samples stays out of the timing.
        std::vector<std::vector<uint8_t>> prepared;
        for (int s = 0; s < 1000; ++s)
            prepared.push_back(packet(static_cast<uint32_t>(s), g2));
        const int rounds = 20;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r)
        {
            // Sequence numbers restart at 0 in each round, so each needs a new session; round 0
            // uses the one started above.
            if (r > 0)
                receiver.startSession(kSessionId, 48000, 1, 16, "balanced", "wifi_lan");
            const uint64_t g = receiver.getSessionGeneration();
            for (auto& p : prepared)
            {
                // Restamps the packet with this round's generation, at the offset packet() uses.
                std::memcpy(p.data() + 41, &g, 8);
                receiver.processPacket(p.data(), static_cast<int>(p.size()));
            }
        }
        // The total includes the 19 session restarts and the restamping, spread over 20000
        // packets: 40 ms in all would print as 2000 ns.
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        std::printf("processPacket: %.0f ns per packet (%d packets of 960 samples)\n", ns / (rounds * 1000.0),
                    rounds * 1000);
    }
    juce::File(folder).deleteRecursively();
    return exitCode;
}
