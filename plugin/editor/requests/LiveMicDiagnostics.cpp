/*
 * Builds the plain-text support report and its timestamp. build takes the page's last status
 * record together with this instance's view of the shared ring, turns both into label and value
 * pairs, and joins them one per line. The ring header may be null: its values then print as zeros,
 * "No" or -100.0 dB. Number formatting avoids the host's locale throughout, so reports from
 * different machines read alike.
 */
#include "editor/requests/LiveMicDiagnostics.h"

#include "editor/requests/LiveMicRouteText.h"
#include "LiveMicIPC.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LiveMicDiagnostics
{
namespace
{
juce::String yesNo(bool b)
{
    return b ? "Yes" : "No";
}

juce::String number(int64_t v)
{
    return juce::String(v);
}

juce::String unsignedNumber(uint64_t v)
{
    // The cast names a type juce::String has a constructor for, whichever built-in type uint64_t
    // is on the platform.
    return juce::String(static_cast<juce::uint64>(v));
}

/** The record's and the header's 64-bit counters print as signed values. */
juce::String signed64(uint64_t v)
{
    return juce::String(static_cast<juce::int64>(v));
}

/** Fixed notation with a "." whatever the host's locale (printf would follow LC_NUMERIC,
    which a host may set to a decimal comma). */
juce::String fixed(double v, int decimals)
{
    // The largest double takes 309 digits before the point, so 400 characters hold it with a sign
    // and the one or two decimals used here. to_chars writes no terminating zero, hence the
    // explicit length below.
    char text[400];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, decimals);
    if (error != std::errc())
        return "0";
    return juce::String(text, static_cast<size_t>(end - text));
}

bool headerValid(const LiveMicIPC::SharedData* h)
{
    // A mapped header can still be stale or foreign, so magic, version and sample rate must all
    // match. LocalRing::valid in LiveMicStatusData.cpp makes the same test; keep the two in step.
    return h != nullptr && std::memcmp(h->magic, LiveMicIPC::kMagic, 4) == 0 && h->version == LiveMicIPC::kVersion
           && h->sampleRate.load(std::memory_order_relaxed) == LiveMicIPC::kSampleRate;
}
} // namespace

juce::String build(const Inputs& in)
{
    const auto& s = in.status;
    const auto* h = in.header;
    constexpr auto acquire = std::memory_order_acquire;

    // The record's route wins, and the ring is consulted just when that text is empty. A record
    // that says "unknown" keeps that word.
    juce::String route = s.activeRoute;
    if (route.isEmpty())
        route = h != nullptr ? LiveMicMonitorDisplay::ringRoute(*h) : juce::String("unknown");

    uint64_t framesAvailable = 0;
    if (h != nullptr)
    {
        // Other threads or processes can move the indices between the two loads. A read index
        // ahead of the loaded write index counts as 0 frames rather than wrapping to a huge
        // number, and the result is capped at the ring's capacity: write 1000 and read 400 give
        // 600.
        const uint64_t write = h->writeIndex.load(acquire);
        const uint64_t read = h->readIndex.load(acquire);
        framesAvailable = std::min<uint64_t>(write >= read ? write - read : 0, LiveMicIPC::kCapacityFrames);
    }

    // The order here is the order of the report. packetLossPercent is multiplied by 100, so a
    // stored 0.0125 prints as 1.25%. The ring indices are loaded again for their own lines, so on
    // a running stream they need not differ by exactly the frames available computed above.
    const std::pair<const char*, juce::String> lines[] = {
        { "=== Quorvin Live Mic Diagnostics ===", {} },
        { "State: ", in.stateText },
        { "Engine: ", s.engineConnected ? "Connected" : "Offline" },
        { "Route: ", route },
        { "Streaming: ", yesNo(s.isStreaming) },
        { "Engine State: ", s.state },
        { "Stopped By: ", s.stoppedBy },
        { "Stop Reason: ", s.stopReason },
        { "Sample Rate: ", number(s.sampleRate) + " Hz" },
        { "Channels: ", number(s.channels) },
        { "Mode: ", s.latencyMode },
        { "Current RMS: ", fixed(s.currentRmsDb, 1) + " dB" },
        { "Packet Loss: ", fixed(static_cast<double>(s.packetLossPercent * 100.0f), 2) + "%" },
        { "Jitter: ", number(s.jitterMs) + " ms" },
        { "Buffer Fill: ", number(s.ringBufferFillMs) + " ms" },
        { "Jitter Buffer Fill: ", number(s.jitterBufferFillMs) + " ms" },
        { "Shared Memory Fill: ", number(s.sharedMemoryFillMs) + " ms" },
        { "Plugin Buffer Fill: ", number(s.pluginBufferFillMs) + " ms" },
        { "Packet Duration: ", number(s.packetDurationMs) + " ms" },
        { "Jitter Target: ", number(s.jitterBufferTargetMs) + " ms" },
        { "Est. Latency: ", number(s.estimatedLatencyMs) + " ms" },
        { "Last Packet Age: ", number(s.lastPacketAgeMs) + " ms" },
        { "Packets Received: ", number(s.packetsReceived) },
        { "Packets Lost: ", number(s.packetsLost) },
        { "Bytes Received: ", signed64(s.bytesReceived) },
        { "Frames Written: ", signed64(s.framesWritten) },
        { "Frames Read: ", signed64(s.framesRead) },
        { "Underruns: ", signed64(s.underrunCount) },
        { "Overruns: ", signed64(s.overrunCount) },
        { "Late Buffer Drops: ", signed64(s.lateBufferDropCount) },
        { "Audio Callback Block: ", number(s.hostBlockSize) },
        { "Host Sample Rate: ", number(s.hostSampleRate) },
        { "Plugin Read Active: ", yesNo(s.pluginReadActive) },
        { "Last Read Age: ", signed64(s.lastReadAgeMs) + " ms" },
        { "Session Generation: ", signed64(s.generation) },
        { "Monitor Gain: ", fixed(in.monitorGainDb, 1) + " dB" },
        { "Safe Monitoring: ", in.safeMonitoring ? "ON" : "OFF" },
        { "SHM Mapped: ", yesNo(h != nullptr) },
        { "SHM Valid: ", yesNo(headerValid(h)) },
        { "SHM Status: ", in.sharedMemoryStatus },
        { "SHM Version: ", number(h != nullptr ? static_cast<int64_t>(static_cast<int32_t>(h->version)) : 0) + " expected 3" },
        { "SHM File Size: ", number(in.ipcFileSize) + " expected " + number(static_cast<int64_t>(LiveMicIPC::kFileSize)) },
        { "SHM Write Index: ", signed64(h != nullptr ? h->writeIndex.load(acquire) : 0) },
        { "SHM Read Index: ", signed64(h != nullptr ? h->readIndex.load(acquire) : 0) },
        { "SHM Frames Available: ", unsignedNumber(framesAvailable) },
        { "SHM Shared RMS: ", fixed(h != nullptr ? static_cast<double>(h->currentRmsDb.load(acquire)) : -100.0, 1) + " dB" },
        { "SHM Generation: ", signed64(h != nullptr ? h->generation.load(acquire) : 0) },
        { "SHM Underruns: ", signed64(h != nullptr ? h->underrunCount.load(acquire) : 0) },
        { "SHM Overruns: ", signed64(h != nullptr ? h->overrunCount.load(acquire) : 0) },
        { "SHM Late Drops: ", signed64(h != nullptr ? h->latencyTrimCount.load(acquire) : 0) },
        { "Realtime Buffer Overflow: ", yesNo(in.blockTooLarge) },
        { "Timestamp: ", in.timestamp },
    };
    // Adding or removing a line fails the build until this count, and the one stated in the
    // header, are changed too.
    static_assert(std::size(lines) == 52);

    juce::String report;
    for (const auto& [label, value] : lines)
        report << label << value << "\n";
    return report;
}

juce::String timestamp(const std::tm& local, int milliseconds, long utcOffsetSeconds)
{
    // Seconds and milliseconds as two whole numbers, so the separator is always "."
    // (a "%f" conversion would take the host locale's decimal comma).
    char text[64];
    // tm counts years from 1900 and months from 0. The clamp keeps the fraction at three digits
    // even for a negative or too large millisecond value.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, std::clamp(milliseconds, 0, 999));
    juce::String out(text);

    // Whole minutes, truncated toward zero: 19800 seconds give 330 and print as +05:30, -1800 give
    // -30. An offset under one minute either way prints as Z.
    const long minutes = utcOffsetSeconds / 60;
    if (minutes == 0)
        return out + "Z";
    // The sign belongs to the whole offset, so half an hour west reads -00:30.
    std::snprintf(text, sizeof(text), "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60, std::labs(minutes) % 60);
    return out + juce::String(text);
}

juce::String timestampNow()
{
    const auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds come from one clock reading, so the fraction belongs to the second
    // printed. localtime_r fills the caller's own tm, not a shared one, and also supplies the UTC
    // offset that goes with that moment.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    return timestamp(local, static_cast<int>(ms % 1000), local.tm_gmtoff);
}
} // namespace LiveMicDiagnostics
