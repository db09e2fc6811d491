#pragma once

#include "editor/requests/LiveMicStatusData.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <ctime>

namespace LiveMicIPC
{
struct SharedData;
}

/** The Live Mic diagnostics report for support: 52 lines, each ending in "\n". */
namespace LiveMicDiagnostics
{
struct Inputs
{
    explicit Inputs(const LiveMicStatusData& record) : status(record) {}

    /** The page's last record and what the page shows. */
    const LiveMicStatusData& status;
    juce::String stateText;
    double monitorGainDb = 0.0;
    bool safeMonitoring = true;

    /** This instance's own view of the ring, read when the report is built. */
    const LiveMicIPC::SharedData* header = nullptr;
    juce::String sharedMemoryStatus;
    int64_t ipcFileSize = 0;
    bool blockTooLarge = false;

    /** The last line's value. */
    juce::String timestamp;
};

juce::String build(const Inputs& inputs);

/** YYYY-MM-DDThh:mm:ss.sss followed by "Z" or the signed offset from UTC as +hh:mm. */
juce::String timestamp(const std::tm& local, int milliseconds, long utcOffsetSeconds);

/** The timestamp of the current local time. */
juce::String timestampNow();
} // namespace LiveMicDiagnostics
