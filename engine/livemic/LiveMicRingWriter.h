#pragma once

// Creates the shared ring and appends Live Mic samples to it. It never waits for a reader and
// never refuses samples: a write that would overflow the ring, or a fill that grows while no
// plug-in reads, moves the read position forward so that old samples are lost, never new ones.

#include "LiveMicIPC.h"
#include "SharedFileMapping.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace livemic
{
enum class RingCreation
{
    created,   // mapped, its header written
    refused,   // the folder or the file is not private to us, or could not be made or sized
    notMapped  // the file is ours but the system refused to map it
};

/** Makes the ring file at `path` (and its folder, when missing) through the private-file rule,
    never through a symbolic link and never changing an existing one of other rights; sizes
    it, maps it into `mapping` and writes the header of an idle ring of this `generation` (the
    layout, no session, every counter at zero). */
RingCreation createRing(const std::string& path, uint64_t generation, SharedFileMapping& mapping);

struct RingTrim
{
    uint64_t keepFrames = 1200;  // the fill a cut leaves
    uint64_t slackFrames = 960;  // what the fill may exceed keepFrames by while nobody reads
};

struct RingWriteResult
{
    bool overrun = false;       // the write would have overflowed: read position cut back
    bool idleTrim = false;      // nobody reads and the fill grew too large: read position cut back
    float peakDb = -100.0f;     // peak of the written samples, dBFS
    float rmsDb = -100.0f;      // RMS of the written samples, dBFS
    uint64_t writeTimestampNs = 0; // set when the ring was written
};

/** A plug-in read the ring less than 1500 ms ago (a read stamped after `nowMs` counts as now;
    tests may widen the window through the test timings hook). */
bool pluginIsReading(uint64_t lastReadMs, uint64_t nowMs);

/** Writes n samples (clamped to [-1, 1], NaN written as 0) at the ring's write position and
    publishes them, stamped nowNs (the stamp marked as being written while the index moves:
    LiveMicIPC::kStampBeingWritten); with a null ring only the levels are measured. */
RingWriteResult writeSamples(LiveMicIPC::SharedData* ring, const float* samples, size_t n, const RingTrim& trim,
                             uint64_t nowMs, uint64_t nowNs);
} // namespace livemic
