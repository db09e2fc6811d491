#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvbench
{
/** One write the engine made to the Live Mic ring: its write index after it and its stamp
    (sharedMemoryWriteTimestampNs, the steady clock). */
struct ProbeWrite
{
    int64_t frame = 0;
    int64_t ns = 0;
};

/** The writes in a probe file of bench/live-mic-e2e --dump (the ring's header read every
    2 ms): each stamped write once, its index growing. Throws std::runtime_error for a file
    that cannot be read or holds fewer than 100 of them. */
std::vector<ProbeWrite> readProbeWrites(const std::string& path);
} // namespace qvbench
