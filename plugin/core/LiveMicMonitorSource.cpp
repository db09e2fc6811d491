#include "core/LiveMicMonitorSource.h"

#include <sys/stat.h>

LiveMicMonitorSource::LiveMicMonitorSource(juce::File file) : ringFile(std::move(file)) {}

LiveMicMonitorSource::~LiveMicMonitorSource() = default;

void LiveMicMonitorSource::prepareToPlay(int samplesPerBlockExpected, double sampleRate)
{
    hostSampleRate = sampleRate;
    hostBlockSize = samplesPerBlockExpected;
    readerWake.notify_all();
    resetRequested.store(true, std::memory_order_release);
    peakDb = -100.0f;
    rmsDb = -100.0f;
}

void LiveMicMonitorSource::releaseResources() {}

void LiveMicMonitorSource::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();
}

bool LiveMicMonitorSource::isRingActive() const noexcept
{
    // Nothing maps the ring yet, so no header is ever published.
    return false;
}

int64_t LiveMicMonitorSource::getIpcFileSize() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return 0;
    return static_cast<int64_t>(info.st_size);
}

juce::String LiveMicMonitorSource::getSharedMemoryStatusText() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return "IPC missing";
    if (static_cast<int64_t>(info.st_size) != ringFileBytes)
        return "IPC size mismatch";
    if (header.load(std::memory_order_acquire) == nullptr)
        return "IPC unmapped";
    return "IPC ready";
}
