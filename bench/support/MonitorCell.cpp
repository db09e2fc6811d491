/*
 * Plays one monitoring cell and records the result: it prepares the process, waits for a start
 * time on standard input, then runs the host's blocks while a paced writer fills the ring. The
 * private mounts come before the ring file is opened, and the scheduling policy before the threads
 * that must inherit it. play() collects the samples, which are saved once the writer has stopped.
 */
#include "MonitorCell.h"

#include "LiveMicIPC.h"
#include "NoDisplay.h"
#include "PrivateWorld.h"
#include "TestRingWriter.h"

#include <juce_events/juce_events.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace qvbench
{
namespace
{
using Clock = std::chrono::steady_clock;

/** A cell's arguments: RATE BLOCK OFFSET SETTLE SECONDS OUT REALTIME. */
struct CellArgs
{
    // args must hold seven strings; text that is not a number reads as 0.
    explicit CellArgs(char** args)
        : rate(std::atof(args[0])), block(std::atoi(args[1])), offset(std::atof(args[2])), settle(std::atof(args[3])),
          seconds(std::atof(args[4])), outPath(args[5]), realtime(std::atoi(args[6]) != 0)
    {
    }

    const double rate;
    const int block;
    const double offset; // the writer's clock against the host's
    const double settle;
    const double seconds;
    const std::string outPath;
    const bool realtime;
};

/** Plays the cell's blocks on the host's clock (slower than the writer's by its offset) into
    `out`; returns how late the latest block from the settling time on started, in ms. */
double play(const CellArgs& cell, MonitorCellPlayer& player, Clock::time_point start, std::vector<float>& out)
{
    double latestBlockMs = 0.0;
    juce::AudioBuffer<float> buffer(2, cell.block);
    // Only whole blocks are played: 10 s at 48000 Hz in blocks of 512 is 937.5, so 937.
    const auto blocks = static_cast<int64_t>(cell.seconds * cell.rate / cell.block);
    // Reserved up front, so appending does not reallocate inside the timed loop.
    out.reserve(static_cast<size_t>(blocks * cell.block));
    // A positive offset stretches the host's block: 480 frames at 48000 Hz with an offset of
    // 0.0001 last 10.001 ms instead of 10.
    const double blockNs = 1.0e9 * cell.block / cell.rate * (1.0 + cell.offset);
    const auto measuredFrom = static_cast<int64_t>(cell.settle * cell.rate / cell.block);
    for (int64_t i = 0; i < blocks; ++i)
    {
        // Each due time comes from the start and the index, not from the previous block, so
        // lateness does not add up. After a delay, overdue blocks run back to back until the
        // schedule is met.
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * blockNs));
        std::this_thread::sleep_until(due);
        if (i >= measuredFrom)
            latestBlockMs = std::max(latestBlockMs, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        buffer.clear();
        player.processBlock(buffer);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + cell.block);
    }
    return latestBlockMs;
}
} // namespace

int runMonitorCell(char** args, const std::function<std::unique_ptr<MonitorCellPlayer>(double rate, int block)>& load)
{
    const CellArgs cell(args);
    if (! enterPrivateRingFolder())
        return 1;
    if (cell.realtime)
    {
        // Every thread of the cell inherits it: the host's and the writer's.
        const sched_param fifo { 10 };
        if (::sched_setscheduler(0, SCHED_FIFO, &fifo) != 0)
        {
            std::perror("SCHED_FIFO");
            return 1;
        }
    }
    qvtest::detachFromDisplays();
    juce::ScopedJuceInitialiser_GUI juce;
    qvtest::TestRingWriter writer(LiveMicIPC::file());
    auto player = load(cell.rate, cell.block);
    if (player == nullptr)
        return 1;

    // std::endl flushes, so a process waiting on the pipe sees the line before this one blocks on
    // its input.
    std::cout << "cell ready" << std::endl;
    std::string line;
    if (! std::getline(std::cin, line))
        return 1;
    // On Linux the steady clock is common to the machine's processes, so another process can
    // choose this instant.
    const Clock::time_point hostStart { std::chrono::nanoseconds(std::atoll(line.c_str())) };
    // The writer starts 200 ms before the host's first block.
    std::this_thread::sleep_until(hostStart - std::chrono::milliseconds(200));
    writer.start(static_cast<uint64_t>(cell.rate) + static_cast<uint64_t>(cell.block));
    std::vector<float> out;
    double latestBlockMs = 0.0;
    {
        // The tone is computed from the frame index at a fixed 48000 Hz, whatever the cell's rate.
        // The inner scope ends the paced writer before writer.stop() is called.
        qvtest::PacedRingWriter engine(writer, [](uint64_t f) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
        });
        latestBlockMs = play(cell, *player, hostStart, out);
    }
    writer.stop();
    const uint64_t underruns = writer.ring().underrunCount.load();
    const uint64_t trims = writer.ring().latencyTrimCount.load();
    player.reset();

    std::FILE* file = std::fopen(cell.outPath.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(out.data(), sizeof(float), out.size(), file) == out.size();
    // fclose can report a write that failed late, so its result counts too. It is called before
    // written is tested, which closes the file after a short write as well.
    if (file == nullptr || std::fclose(file) != 0 || ! written)
        return 1;
    std::printf("cell done %llu %llu %.3f\n", static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(trims),
                latestBlockMs);
    std::fflush(stdout);
    return 0;
}
} // namespace qvbench
