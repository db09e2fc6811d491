#pragma once

#include "livemic/LiveMicSplicer.h"

#include <cstdint>

/** What one block of the Live Mic monitor reads, plays and writes back, as the block's steps
    work it out (the monitor places the reader, the speed steering reads it to measure the
    latency). Plain values, on the audio thread's stack. */
struct LiveMicBlockPlan
{
    int frames = 0;
    bool monitoring = false;
    uint64_t w = 0;              // the write index as loaded for this block
    uint64_t writeStamp = 0;     // the engine's stamp of its last write, loaded after w
    bool stampFits = true;       // no write between the loads: the stamp is w's
    uint32_t targetFrames = 0;   // the engine's
    uint64_t needed = 0;         // ring frames the converter may take for the block
    uint64_t avail = 0;          // ring frames buffered before the block
    uint64_t target = 0;         // what the fill before a block should be on average
    bool justPrimed = false;
    uint64_t lookAhead = 0;      // frames a restarted converter takes before its first output
    bool underrun = false;
    uint64_t from = 0;           // the ring frame the block reads from
    // How far the frames the converter has taken run ahead of where its output is, against
    // what a converter just started on its look-ahead holds (ring frames, fractional): the
    // reader's place is from (with the look-ahead after a start) less this.
    double heardBehind = 0.0;
    LiveMicSplicer::Plan splice; // shift 0: none
};
