#pragma once

// One receiver per fuzzing process, with its ring in a private temporary folder, and the
// ring invariants every input must keep.

#include "livemic/LiveMicReceiver.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzzring
{
inline const std::string kSessionId = "fuzz0000-0000-4000-8000-000000000000";

struct World
{
    LiveMicReceiver* receiver = nullptr;
    const LiveMicIPC::SharedData* ring = nullptr;
    std::string ringPath;
};

inline World& world()
{
    static World w = [] {
        static char base[] = "/tmp/qv-fuzz-XXXXXX";
        static const std::string folder = ::mkdtemp(base);
        std::atexit([] { juce::File(folder).deleteRecursively(); });
        const juce::File file(folder + "/ring/LiveMicRingBuffer");
        World out;
        out.ringPath = file.getFullPathName().toStdString();
        out.receiver = new LiveMicReceiver(file); // lives as long as the process
        out.receiver->setLogCallback([](const std::string&) {});
        out.receiver->initializeTransport();
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY);
        void* address = ::mmap(nullptr, LiveMicIPC::kFileSize, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED)
            std::abort();
        out.ring = static_cast<const LiveMicIPC::SharedData*>(address);
        return out;
    }();
    return w;
}

/** Nothing reads this ring, so the engine alone decides both indexes. */
inline void checkRing()
{
    const auto* ring = world().ring;
    const uint64_t w = ring->writeIndex.load();
    const uint64_t r = ring->readIndex.load();
    if (r > w || w - r > LiveMicIPC::kCapacityFrames || ring->framesWritten.load() != w)
    {
        std::fprintf(stderr, "ring out of bounds: write %llu read %llu\n", static_cast<unsigned long long>(w),
                     static_cast<unsigned long long>(r));
        std::abort();
    }
    const LiveMicStatus s = world().receiver->getStatus();
    if (s.packetsLost < 0 || s.packetsReceived < 0 || s.ringBufferFillMs < 0 || s.ringBufferFillMs > 1000)
        std::abort();
}
} // namespace fuzzring
