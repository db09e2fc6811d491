#pragma once

// When to stop waiting for a missing Live Mic packet. The plug-in reads the ring at the
// audio rate a safe distance behind the write position; while the jitter buffer holds a
// gap, nothing is written and that distance shrinks. Waiting is worth it only while the
// plug-in still holds more than its margin: once it would fall below, the gap is concealed
// and the packets queued behind it follow at once, so they are never held back into an
// underrun.

#include "LiveMicIPC.h"

#include <cstdint>
#include <optional>

namespace livemic
{
/** What the plug-in last wrote back into the ring, as the engine sees it. */
struct ReaderState
{
    uint64_t fillFrames = 0;      // writeIndex - readIndex (0 when the read position is ahead)
    uint64_t msSinceRead = 0;     // since the plug-in's last read (its last block)
    uint32_t hostBlockSize = 0;   // the DAW's block, in host frames (0: not known yet)
    uint32_t hostSampleRate = 0;  // the DAW's rate
    uint32_t safetyFrames = 0;    // the profile's plug-in safety margin
};

/** Which margin a wait is measured against. */
enum class Margin
{
    safety,    // a gap with packets queued behind it: keep the plug-in's safety margin
    underrun,  // nothing queued behind: only keep the plug-in's next block from running dry
};

/** Frames the plug-in is estimated to hold now beyond the margin, counting what it has read
    since its last block at 48 frames a millisecond and one millisecond of slack for the
    engine's own wake-up. Zero or less: conceal now. */
int64_t framesBeyondMargin(const ReaderState& reader, Margin margin);

/** Milliseconds until framesBeyondMargin reaches zero (0 when it has), at most `cap`. */
int msUntilDue(int64_t framesBeyond, int cap);

/** The reader's state from the ring, or nothing when no plug-in reads it (then nothing drains
    the ring and a gap is only concealed by the count of packets queued behind it). */
std::optional<ReaderState> readerState(const LiveMicIPC::SharedData& ring, uint64_t nowMs);
} // namespace livemic
