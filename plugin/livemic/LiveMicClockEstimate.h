#pragma once

#include "livemic/LiveMicTimeLock.h"

#include <cstdint>

namespace LiveMicIPC
{
struct SharedData;
}

/** Where the engine's writer is at the moment of a host block, and how fast it runs against
    the host: the Live Mic monitor's clock estimate.

    Its inputs, once per host block, all on the audio thread (no other thread calls it):
    - the host frames the monitor has rendered before the block: the host's own clock,
      exact to the frame;
    - the time the block starts, on the steady clock;
    - the ring's write index and the engine's stamp of its last write
      (sharedMemoryWriteTimestampNs, the same steady clock): frame `writeIndex` was written
      at that time.
    Two delay-locked loops (LiveMicTimeLock) fit a line through each clock's events: the
    host's frames against the start times of its clock's cycles, the writer's frames
    against its stamps. A host may split a cycle into several calls, which follow each other
    at once: a call starts a new cycle only when it starts at least three quarters of the
    frames since the last cycle's start later than that start (see startsHostCycle), so the
    later calls of a split cycle, early against the cycle's timeline, never reach the line.
    The writer's position at a block is the writer's line read at the host line's time of
    that block (the write index plus what the writer's clock has run since its last write,
    as both lines see it), so neither the packet rhythm nor a block that starts late moves
    it; their periods give the learnt ratio of the two clocks.

    A writer that stamps nothing (stamp 0) gives no clock to learn: knowsWriter() stays
    false and the monitor steers from the fill, as it did before the clocks were learnt.

    The ring is outside input. A stamp counts only where the steady clock could have given
    it to a write this block sees: not after the block's start (by more than a
    millisecond) and not more than a second before the previous block's. A write whose
    stamp goes back, whose index goes back, or whose index moved further than its clock
    could have written since the last one (two seconds of frames beyond the time between
    their stamps and 1 % of it) is not of the writer the loop has learnt, or the writes
    before it were not: the writer's clock is learnt afresh from it. Frames are counted
    from the write that started the loop, so that positions stay exact at any write index
    (a double holds a frame number of 2^62 to the nearest 1024).

    Plain state, no allocation, no lock, no system call. */
class LiveMicClockEstimate
{
public:
    struct Block
    {
        uint64_t hostFrames = 0;   // rendered by the monitor before this block
        int frames = 0;            // in this block
        int64_t startNs = 0;       // steady clock at the block's start
        uint64_t writeIndex = 0;   // the ring's, as loaded for this block
        uint64_t writeStampNs = 0; // the ring's stamp of its last write, 0 when it writes none
        // False when the stamp may not be that of the write that left writeIndex (a line
        // anchored on a stamp paired with another write's index starts a packet off, and
        // the reader with it). The check is exact: the engine marks the stamp as being
        // written (LiveMicIPC::kStampBeingWritten) before it moves the index and stores
        // the new stamp after it, with release stores, and readWriter() loads stamp, index
        // and stamp with acquire loads. Equal stamps around the index, neither of them the
        // mark, were then both the stamp of the write that left that index: a write that
        // moved the index between the loads made the second load see its mark or its own,
        // later, stamp.
        bool stampFitsIndex = true;
    };

    /** The ring's write index and the stamp of the write that left it, as one block loads
        them (see Block::stampFitsIndex). */
    struct WriterReading
    {
        uint64_t writeIndex = 0;
        uint64_t writeStampNs = 0;
        bool stampFitsIndex = false;
    };
    static WriterReading readWriter(const LiveMicIPC::SharedData& ring) noexcept;

    /** For blocks at hostRate (frames a second). Forgets everything. */
    void prepare(double hostRate) noexcept;

    /** A new session or a reset: both clocks are learnt afresh. */
    void reset() noexcept;

    /** Blocks were not played in real time (offline): both lines take their next event as
        their position, the learnt periods kept. */
    void pause() noexcept;

    /** One block, before it is rendered. */
    void observe(const Block& block) noexcept;

    /** The writer has been seen writing with stamps: writerPosition() means something. */
    bool knowsWriter() const noexcept { return stamped && writer.isAnchored() && host.isAnchored(); }

    /** The ring frames the writer has written by the start of the last observed block, as
        its line sees it (fractional; rounded to a double's precision, see writerAheadOf). */
    double writerPosition() const noexcept { return static_cast<double>(positionBase) + positionOffset; }

    /** How far writerPosition() lies ahead of ring frame `frame` (negative: behind it),
        exact at any write index. */
    double writerAheadOf(uint64_t frame) const noexcept
    {
        return static_cast<double>(static_cast<int64_t>(positionBase - frame)) + positionOffset;
    }

    /** Ring frames per host frame, as learnt. */
    double ratio() const noexcept;

    /** Ring frames per host frame at the two clocks' nominal rates. */
    double nominalRatio() const noexcept { return nominal; }

    /** How far the writer's clock runs from the host's: ratio() / nominalRatio() - 1. */
    double clockDifference() const noexcept { return ratio() / nominal - 1.0; }

    /** How uncertain each clock's learnt period is, a share of it (its standard error, see
        LiveMicTimeLock::periodError): 0.5 % while nothing is measured. */
    double hostPeriodError() const noexcept { return host.periodError() / host.nsPerFrame(); }
    double writerPeriodError() const noexcept { return writer.periodError() / writer.nsPerFrame(); }

    /** Seconds of writes the writer's loop has followed. */
    double writerAge() const noexcept { return writer.age(); }

    /** The writer's stamps come over a jittery link (see LiveMicTimeLock::onJitteryLink). */
    bool writerOnJitteryLink() const noexcept { return writer.onJitteryLink(); }

    /** True while the writer stamps its writes (a real engine): the steady clock is used. */
    bool usesWriteStamps() const noexcept { return stamped; }

    /** What the writer's position runs ahead of its write index on average at the start
        of a block, in ring frames: half the engine's packet (its writes are seen at any
        point of the packet's time) and the writes' mean lateness against the writer's line
        (the link's jitter; a wait for a missing packet, beyond 40 ms, adds nothing). */
    double meanWriteAhead(uint32_t packetDurationMs) const noexcept;

private:
    /** A write this block sees, for the writer's loop if its stamp and index say it can be one. */
    void takeWrite(uint64_t writeIndex, uint64_t stampNs, int64_t blockStartNs) noexcept;

    LiveMicTimeLock host;
    LiveMicTimeLock writer;
    LiveMicTimeLock::Bandwidth bandwidth;
    double hostRate = 48000.0;
    double nominal = 1.0;
    bool stamped = false;
    uint64_t lastStamp = 0;
    // The previous block's start.
    bool hasLastStart = false;
    int64_t lastStartNs = 0;
    /** Whether a call at hostFrames, starting at startNs, starts a cycle of the host's clock. */
    bool startsHostCycle(uint64_t hostFrames, int64_t startNs) const noexcept;
    // The start of the host's cycle the last calls belong to, and the frames before it.
    bool hasCycle = false;
    uint64_t cycleFrames = 0;
    int64_t cycleStartNs = 0;
    // The writer's loop counts frames from writerOrigin; the last write it took.
    uint64_t writerOrigin = 0;
    bool hasWrite = false;
    uint64_t lastWriteIndex = 0;
    int64_t lastWriteNs = 0;
    // The writer's position: positionBase + positionOffset ring frames.
    uint64_t positionBase = 0;
    double positionOffset = 0.0;
};
