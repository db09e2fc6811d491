#pragma once

// When to stop waiting for a missing Live Mic packet. The plug-in reads the ring block by
// block, at the host's pace, behind the write position; while the jitter buffer holds a gap
// nothing is written and what the plug-in holds shrinks by a block at each of its reads.
// Waiting is worth it for as long as the plug-in's playout goes on without the packet: the
// packet is given up on only when the first block that would find too little is about to
// be read. The plug-in writes back all this takes after every block: its read position (so
// the fill it holds), its block, its rate and the time of its read.

#include "LiveMicIPC.h"

#include <cstdint>
#include <optional>

namespace livemic
{
/** What the plug-in last wrote back into the ring, as the engine sees it now. */
struct ReaderState
{
    uint64_t fillFrames = 0;     // writeIndex - readIndex (0 when the read position is ahead)
    int64_t usSinceRead = 0;     // since the plug-in's last read (its last block), from its stamp
    uint32_t hostBlockSize = 0;  // the DAW's block, in host frames (0: not known yet)
    uint32_t hostSampleRate = 0; // the DAW's rate (0: not known yet)
    int64_t lateUs = 0;          // how late the plug-in's reads and the engine's wake-ups come (ReadLateness)
};

/** The largest of the values it is shown, halving every five seconds of steady-clock time. */
class DecayingPeak
{
public:
    void reset() { *this = DecayingPeak {}; }
    void show(double value, uint64_t nowNs);
    double at(uint64_t nowNs);
    double value() const { return peak; }

private:
    double peak = 0.0;
    uint64_t lastNs = 0;
};

/** How late the plug-in's reads come against the grid of its block period, from its read
    stamps as the engine happens to see them: the time between two stamps, folded into one
    period, is how much later one read came than the other. A read that came late leaves the
    next one less than a period after its stamp, so the deadline keeps that much more margin.
    The largest such difference is kept, halving every five seconds. Engine side, under the
    receiver's lock. */
class ReadLateness
{
public:
    void reset();
    /** A look at the ring at steady-clock time nowNs, with what the plug-in last wrote back. */
    void observe(uint64_t lastReadMs, uint32_t hostBlockSize, uint32_t hostSampleRate, uint64_t nowNs);
    int64_t us() const { return static_cast<int64_t>(late.value()); }

private:
    uint64_t lastStamp = 0;
    uint32_t block = 0, rate = 0;
    DecayingPeak late;
};

/** Microseconds from now until the plug-in's playout would run short without another write:
    the time of the first of its coming blocks that would find less than it takes, less a
    margin of 3 ms for the read stamp's whole milliseconds and the engine's own wake-up. A block
    takes its length in ring frames, a percent more for a monitor that plays fast, and
    the converter's few frames of look-ahead. With no block known yet the plug-in counts as
    reading continuously. The margin grows by how late the plug-in's reads and the engine's
    own wake-ups have come (reader.lateUs), by 5 ms at most. Zero or less: write now. */
int64_t usUntilPlayoutRunsShort(const ReaderState& reader);

/** Whole milliseconds to wait before the next look at a deadline `us` away (at most `cap`). */
int msToWait(int64_t us, int cap);

/** The reader's state from the ring at steady-clock time nowNs, or nothing when no plug-in
    reads it (then nothing plays the ring and no wait can run it short). With a lateness,
    the look is also observed by it and its figure given, plus wakeLateUs: how late the
    engine's own waits have ended. */
std::optional<ReaderState> readerState(const LiveMicIPC::SharedData& ring, uint64_t nowNs,
                                       ReadLateness* lateness = nullptr, int64_t wakeLateUs = 0);
} // namespace livemic
