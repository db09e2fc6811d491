#pragma once

#include "livemic/LiveMicTimeLock.h"

#include <cstdint>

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
    host's frames against the blocks' start times, the writer's frames against its stamps.
    The writer's position at a block is the writer's line read at the host line's time of
    that block (the write index plus what the writer's clock has run since its last write,
    as both lines see it), so neither the packet rhythm nor a block that starts late moves
    it; their periods give the learnt ratio of the two clocks.

    A writer that stamps nothing (stamp 0) gives no clock to learn: knowsWriter() stays
    false and the monitor steers from the fill, as it did before the clocks were learnt.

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
        // False when the stamp may not be that of the write that left writeIndex: the
        // engine stores the index first and the stamp after it, so a write between the
        // loads pairs an index with the stamp of another write, a packet early or late (a
        // line anchored on such a pair starts a packet off, and the reader with it).
        bool stampFitsIndex = true;
    };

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
        its line sees it (fractional). */
    double writerPosition() const noexcept { return position; }

    /** Ring frames per host frame, as learnt. */
    double ratio() const noexcept;

    /** Ring frames per host frame at the two clocks' nominal rates. */
    double nominalRatio() const noexcept { return nominal; }

    /** How far the writer's clock runs from the host's: ratio() / nominalRatio() - 1. */
    double clockDifference() const noexcept { return ratio() / nominal - 1.0; }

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
    LiveMicTimeLock host;
    LiveMicTimeLock writer;
    LiveMicTimeLock::Bandwidth bandwidth;
    double hostRate = 48000.0;
    double nominal = 1.0;
    bool stamped = false;
    uint64_t lastStamp = 0;
    double position = 0.0;
};
