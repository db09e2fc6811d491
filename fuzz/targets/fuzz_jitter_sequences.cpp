// Sequences of packets with arbitrary sequence numbers and generations, session starts and
// stops between them, and a plug-in that reads the ring now and then, holding any amount (so
// that gaps are concealed by the reader's margin as well as by the count of packets queued).
// Each record of the input is 7 bytes: an operation, a 32-bit sequence number, a generation
// choice and a sample count.

#include "FuzzRing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
/** The ring mapped writable, as a plug-in maps it. */
LiveMicIPC::SharedData* readerView()
{
    static LiveMicIPC::SharedData* view = [] {
        const int fd = ::open(fuzzring::world().ringPath.c_str(), O_RDWR);
        void* address = ::mmap(nullptr, LiveMicIPC::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED)
            std::abort();
        return static_cast<LiveMicIPC::SharedData*>(address);
    }();
    return view;
}

uint64_t steadyMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::vector<uint8_t> packet(uint32_t seq, uint64_t generation, size_t samples)
{
    std::vector<uint8_t> b(73 + 2 * samples, 0);
    std::memcpy(b.data(), "QVLP", 4);
    b[4] = 2;
    std::memcpy(b.data() + 5, fuzzring::kSessionId.data(), 16);
    std::memcpy(b.data() + 21, &seq, 4);
    const uint16_t headerSize = 73;
    std::memcpy(b.data() + 39, &headerSize, 2);
    std::memcpy(b.data() + 41, &generation, 8);
    for (size_t i = 0; i < samples; ++i)
        b[73 + 2 * i + 1] = static_cast<uint8_t>(seq + i);
    return b;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const modes[] = { "low", "balanced", "remote", "stable" };
    auto& w = fuzzring::world();
    w.receiver->startSession(fuzzring::kSessionId, 48000, 1, 16, size > 0 ? modes[data[0] % 4] : "balanced", "fuzz");
    for (size_t at = 1; at + 7 <= size; at += 7)
    {
        const uint8_t op = data[at];
        uint32_t seq;
        std::memcpy(&seq, data + at + 1, 4);
        const uint8_t generationChoice = data[at + 5];
        const size_t samples = static_cast<size_t>(data[at + 6]) * 8;
        switch (op % 16)
        {
        case 0:
            w.receiver->startSession(fuzzring::kSessionId, 48000, 1, 16, modes[generationChoice % 4], "fuzz");
            break;
        case 1:
            w.receiver->stopSession("fuzz", "user_stop");
            break;
        case 2:
        {
            // A plug-in reads: it holds up to 2040 frames (or stops reading), with a block of
            // 8 to 2048 frames at 44.1 or 48 kHz.
            auto* ring = readerView();
            const uint64_t written = ring->writeIndex.load();
            const uint64_t held = std::min<uint64_t>(written, static_cast<uint64_t>(data[at + 6]) * 8);
            ring->readIndex.store(written - held);
            ring->hostBlockSize.store(8u << (seq % 9));
            ring->hostSampleRate.store(seq & 0x100 ? 44100 : 48000);
            ring->lastReadMs.store(generationChoice % 8 == 0 ? 0 : steadyMs() - (generationChoice % 4));
            break;
        }
        default:
        {
            const uint64_t current = w.receiver->getSessionGeneration();
            const uint64_t generation = generationChoice % 4 == 0   ? 0
                                        : generationChoice % 4 == 1 ? current
                                        : generationChoice % 4 == 2 ? current - 1
                                                                    : current + generationChoice;
            const auto b = packet(seq, generation, samples);
            w.receiver->processPacket(b.data(), static_cast<int>(b.size()));
            break;
        }
        }
        fuzzring::checkRing();
    }
    return 0;
}
