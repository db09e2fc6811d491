// Arbitrary datagrams into processPacket with a session open. The first input byte chooses
// whether the datagram gets the session's magic, token and generation, so that the fuzzer
// reaches the jitter buffer and the ring writer as well as the parser.

#include "FuzzRing.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& w = fuzzring::world();
    static bool started = false;
    if (!started || (size > 0 && data[0] == 0xFF))
    {
        w.receiver->startSession(fuzzring::kSessionId, 48000, 1, 16, size > 1 && data[1] == 1 ? "low" : "balanced",
                                 "fuzz");
        started = true;
    }
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((mode & 1) != 0 && datagram.size() >= 21)
    {
        std::memcpy(datagram.data(), "QVLP", 4);
        std::memcpy(datagram.data() + 5, fuzzring::kSessionId.data(), 16);
        if ((mode & 2) != 0 && datagram.size() >= 49)
        {
            const uint64_t g = w.receiver->getSessionGeneration();
            std::memcpy(datagram.data() + 41, &g, 8);
        }
    }
    w.receiver->processPacket(datagram.data(), static_cast<int>(datagram.size()));
    fuzzring::checkRing();
    return 0;
}
