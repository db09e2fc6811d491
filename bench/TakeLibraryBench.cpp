// take-library: what the take scanner costs with 10, 1000 and 5000 takes in its folder.
// For each size: the time from the library's start to its first published list of all
// takes (the 500 ms stability wait included, and shown without it), and the scanner's
// CPU per second of wall time while nothing changes, as a share of one core, with the
// scans and full listings it made meanwhile (none expected), and that share with the
// safety net's periodic full listing spread over its interval.
// The baseline, measured in the same run, is one bare listing of the folder with a
// status call for every file (what a scan that lists must at least do), per 500 ms period.
//
//   take-library [--idle-seconds=N]

#include "takes/TakeLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace
{
double cpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void fill(const juce::File& folder, int takes)
{
    const juce::String header = "RIFF....WAVEfmt ";
    for (int i = 0; i < takes; ++i)
    {
        const auto base = juce::String::formatted("2026-01-%02d_%02d-%02d-%02d_Take_%d_48000Hz_16bit_mono_%08d", 1 + i / 86400 % 28,
                                                  i / 3600 % 24, i / 60 % 60, i % 60, i, i);
        folder.getChildFile(base + ".wav").replaceWithText(header);
        folder.getChildFile(base + ".json")
            .replaceWithText("{\n    \"bitDepth\": 16,\n    \"channels\": 1,\n    \"createdAt\": \"2026-01-01T10:00:00Z\",\n"
                             "    \"durationMs\": 1000,\n    \"sampleRate\": 48000,\n    \"sha256\": \"00\",\n"
                             "    \"sizeBytes\": 96044,\n    \"takeId\": \"take-" + juce::String(i) + "\",\n"
                             "    \"title\": \"Take " + juce::String(i) + "\"\n}");
    }
}

volatile int64_t sink = 0;

/** CPU seconds of one bare listing with a status call per entry. */
double bareListing(const juce::File& folder)
{
    const double t0 = cpuSeconds();
    int64_t sum = 0;
    for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFiles))
        sum += entry.getFile().getLastModificationTime().toMilliseconds() & 1;
    sink = sum;
    return cpuSeconds() - t0;
}
} // namespace

int main(int argc, char** argv)
{
    double idleSeconds = 10.0;
    for (int i = 1; i < argc; ++i)
        if (juce::String(argv[i]).startsWith("--idle-seconds="))
            idleSeconds = juce::jmax(1.0, juce::String(argv[i]).fromFirstOccurrenceOf("=", false, false).getDoubleValue());

    juce::ScopedJuceInitialiser_GUI juce;
    std::printf("take-library: first list and idle cost (scan period %d ms, stability %u ms, safety net %d ms, idle %.0f s)\n\n",
                TakeLibrary::scanPeriodMs, TakeLibrary::stableMs, TakeLibrary::defaultSafetyNetMs, idleSeconds);
    std::printf("%6s %14s %16s %14s %11s %14s %11s %14s %14s %10s\n", "takes", "first list ms", "minus stable ms",
                "scanner core %", "idle scans", "idle listings", "listing ms", "with full %", "bare list %", "ratio");
    for (const int count : { 10, 1000, 5000 })
    {
        const auto folder = juce::File::createTempFile("take-library-bench");
        folder.createDirectory();
        fill(folder, count);

        const double start = wallSeconds();
        double firstList = -1.0;
        {
            TakeLibrary library(folder, [] { return juce::Time::getMillisecondCounter(); });
            while (library.getTakes().size() != static_cast<size_t>(count) && wallSeconds() - start < 120.0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            firstList = (wallSeconds() - start) * 1000.0;

            // The folder changed just before its first listing, so the safety net's first
            // look lists it once more; that listing's cost, spread over the interval of the
            // full listings made whatever the folder's status, is added to the idle share.
            const auto warmListings = library.listingCount.load();
            const double warm0 = cpuSeconds();
            std::this_thread::sleep_for(std::chrono::milliseconds(TakeLibrary::defaultSafetyNetMs + 1000));
            const auto warmCount = library.listingCount.load() - warmListings;
            const double listingCpu = (cpuSeconds() - warm0) / static_cast<double>(std::max<uint64_t>(1, warmCount));
            const double fullShare = listingCpu / (TakeLibrary::defaultSafetyNetMs * TakeLibrary::safetyNetsPerFullListing / 1000.0);

            // Idle: nothing changes; whatever the scanner does is counted.
            const auto scans = library.scanCount.load();
            const auto listings = library.listingCount.load();
            const double c0 = cpuSeconds();
            const double w0 = wallSeconds();
            std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
            const double share = (cpuSeconds() - c0) / (wallSeconds() - w0);
            const auto idleScans = library.scanCount.load() - scans;
            const auto idleListings = library.listingCount.load() - listings;

            double bare = 0.0;
            for (int i = 0; i < 5; ++i)
                bare += bareListing(folder);
            const double bareShare = bare / 5.0 / (TakeLibrary::scanPeriodMs / 1000.0);
            std::printf("%6d %14.1f %16.1f %14.3f %11llu %14llu %11.1f %14.3f %14.3f %9.3fx\n", count, firstList,
                        firstList - TakeLibrary::stableMs, share * 100.0, static_cast<unsigned long long>(idleScans),
                        static_cast<unsigned long long>(idleListings), listingCpu * 1000.0, (share + fullShare) * 100.0,
                        bareShare * 100.0, (share + fullShare) / bareShare);
        }
        folder.deleteRecursively();
    }
    return 0;
}
