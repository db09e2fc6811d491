#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <memory>

namespace qvbench
{
/** What plays a cell's host blocks: the bundle in our VST3 host, or the monitor source. */
class MonitorCellPlayer
{
public:
    virtual ~MonitorCellPlayer() = default;
    /** One host block, into a cleared stereo buffer of the cell's block size. */
    virtual void processBlock(juce::AudioBuffer<float>& buffer) = 0;
};

/** One cell of bench/live-mic-monitor, in a process of its own. `args` holds
    RATE BLOCK OFFSET SETTLE SECONDS OUT REALTIME: a ring of its own in a fresh ring folder
    and its writer (a 997 Hz tone at -6 dBFS in 20 ms packets, each written when it falls due
    on the writer's clock, OFFSET off the host's), at SCHED_FIFO 10 when REALTIME is 1; one
    player made by `load` (monitoring at 0 dB, prepared for RATE and BLOCK; null when it
    cannot be made). Says "cell ready" once loaded, plays its blocks on the host's clock from
    the steady time (ns) it is then sent, writes what it played to OUT (floats, channel 0)
    and says "cell done UNDERRUNS TRIMS LATEST_BLOCK_MS": what its ring counted and how late
    the latest block from SETTLE on started. Returns the process's exit status. */
int runMonitorCell(char** args, const std::function<std::unique_ptr<MonitorCellPlayer>(double rate, int block)>& load);
} // namespace qvbench
