#pragma once

#include "livemic/LiveMicBlockPlan.h"
#include "livemic/LiveMicClockEstimate.h"
#include "livemic/LiveMicFillSteering.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace LiveMicIPC
{
struct SharedData;
}

/** [audio thread] only: the Live Mic monitor's speed steering, the speed its converter reads
    the ring at and when a splice should take latency back. The monitor's block makes every
    call; setClock() and prepare() come before blocks run (prepareToPlay). No allocation, no
    lock.

    With Strategy::clock (the monitor's own) the speed is the ratio of the writer's clock to
    the host's as the clock estimate learns it from the times of the writes and of the blocks
    (not from the fill, which jumps by a packet at every write and by a block at every read),
    with a slow correction of the level on top, never more than 60 ppm; larger errors of the
    latency are left to splices. With Strategy::fill it is the older steering from the fill
    alone (LiveMicFillSteering), with no splices, kept for benches to compare against. The
    strategy is fixed at construction. */
class LiveMicSpeedSteering
{
public:
    enum class Strategy
    {
        clock, // the learnt clock ratio, a slow level correction, splices
        fill   // the fill alone, no splices
    };

    /** How far a splice may take more than the latency error, in ring frames (0.5 ms). */
    static constexpr int spliceOvershootFrames = 24;

    explicit LiveMicSpeedSteering(Strategy chosen) noexcept : strategy(chosen) {}

    /** The steady clock the blocks are timed on, in ns; tests give a simulated one. */
    void setClock(std::function<int64_t()> nowNs) { clock = std::move(nowNs); }

    /** The host's rate (from prepareToPlay): everything starts afresh at nominal speed. */
    void prepare(double hostSampleRate) noexcept;

    /** A new session, a restarted ring or a reset: what was learnt is forgotten. */
    void forget() noexcept;

    /** Blocks that play nothing (no ring that plays, offline blocks): the clocks pause. */
    void pause() noexcept { clocks.pause(); }

    /** The reader was placed afresh, the writer at w: no splice under way, no wait owed. */
    void restartAt(uint64_t w) noexcept;

    /** Step 3: the block's start and the writer's position as the clock estimate sees them. */
    void observe(const LiveMicIPC::SharedData& ring, const LiveMicBlockPlan& plan) noexcept;

    /** True when priming places the reader where the writer's clock says it should be;
        false when it starts from the fill. */
    bool placesOnWritersClock() const noexcept { return strategy == Strategy::clock && clocks.knowsWriter(); }

    /** How far the reader at ring frame `from` is behind the writer's clock against where
        it should be, in ring frames (positive: too far behind). */
    double latencyErrorFrames(const LiveMicIPC::SharedData& ring, const LiveMicBlockPlan& plan, uint64_t from) const noexcept;

    /** The ring frames `hostFrames` take at the present speed. */
    double ringFramesFor(int hostFrames) const noexcept { return hostFrames * ringPerHost * speedNow; }

    /** Priming started afresh: no splice is under way. */
    void stopSplicing() noexcept { splicing = false; }

    /** Priming rebuilt the fill: the fill steering measures afresh from it. */
    void restartFill(const LiveMicBlockPlan& plan) noexcept;

    /** The latency error (ring frames) a splice in this block should take back, with the
        reader at readPos; none while the error is small, the last splice recent or the
        writer's clock unknown. */
    std::optional<double> spliceDue(const LiveMicIPC::SharedData& ring, const LiveMicBlockPlan& plan, uint64_t readPos) noexcept;

    /** The block was read (spliced or not): the spacing between splices counts on. */
    void blockRead(const LiveMicBlockPlan& plan) noexcept;

    /** Step 10: the speed for the next block, from this one, which took `used` ring frames. */
    void afterBlock(const LiveMicIPC::SharedData& ring, const LiveMicBlockPlan& plan, uint64_t used) noexcept;

    /** The speed the reader runs at: 1 when the clocks agree and the fill is on target. */
    double speed() const noexcept { return speedNow; }

    /** Ring frames per host frame at nominal speed (48 kHz over the host's rate). */
    double baseRatio() const noexcept { return ringPerHost; }

    /** The speed the learnt clock ratio alone gives. */
    double learntSpeed() const noexcept { return speedSmoothed ? ratioStages[1] : clocks.ratio() / ringPerHost; }

    /** The level's correction of the speed on top of the learnt ratio, a share. */
    double levelShare() const noexcept { return levelCorrection; }

    const LiveMicClockEstimate& clockEstimate() const noexcept { return clocks; }

private:
    const Strategy strategy;
    std::function<int64_t()> clock;
    double hostRate = 48000.0;
    double ringPerHost = 1.0;
    LiveMicFillSteering fillSteering;
    LiveMicClockEstimate clocks;
    // Host frames rendered since prepareToPlay: the host's clock for the estimate.
    uint64_t hostFrames = 0;
    // The largest call since prepareToPlay: the latency the level holds leaves room for it
    // before every call, whatever the size of the call at hand.
    int largestCall = 0;
    // The write position the last block found, and the ring frames read since it moved:
    // how late the writer is, so that the steering does not take a wait for a missing
    // packet for a change in latency.
    uint64_t lastSeenWrite = 0;
    uint64_t readSinceWrite = 0;
    double speedNow = 1.0;
    double levelCorrection = 0.0;
    bool speedSmoothed = false;
    double ratioStages[2] = { 1.0, 1.0 };
    double levelStages[2] = { 0.0, 0.0 };
    // What the writer's position runs ahead of its writes, as the level's target takes it:
    // as the clock estimate has it while the clocks are young, then following it slowly.
    double targetAhead = 0.0;
    bool hasTargetAhead = false;
    bool splicing = false;
    uint64_t hostFramesSinceSplice = 0;
};
