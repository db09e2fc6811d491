#pragma once

#include "support/ThreadEpoch.h"
#include "SharedFileMapping.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace LiveMicIPC
{
struct SharedData;
}

/** [reader thread] + publishes to the [audio thread]: the Live Mic ring's reader, the only
    part of the monitor that touches files.

    The reader thread looks for the ring file the engine writes at start, every
    Timing::pollMs and whenever readerWake is notified: it checks the ring's folder and file
    as the engine makes them, maps the file, checks its identity and publishes the mapping's
    header. It unmaps a replaced mapping once the audio thread and every view have moved on
    from it. The audio thread uses `header` inside a Scope of audioEpoch (the monitor's block,
    isRingActive()); any other thread (the editor, on the message thread) through a
    HeaderView, in viewEpoch. The status text and the file size look at the file itself, on
    any thread but the audio thread. */
class LiveMicRingReader
{
public:
    /** How often the reader looks for the ring; tests shorten it. */
    struct Timing
    {
        int pollMs = 500;
    };

    static constexpr int64_t ringFileBytes = 192240;

    /** Starts the reader thread. */
    LiveMicRingReader(juce::File ringFile, Timing timing);
    /** Stops the reader thread and unmaps every mapping. */
    ~LiveMicRingReader();

    LiveMicRingReader(const LiveMicRingReader&) = delete;
    LiveMicRingReader& operator=(const LiveMicRingReader&) = delete;

    /** True for a published ring that can be played: the engine's ring, at its rate, its
        session streaming into it (audio thread, on a header loaded inside audioEpoch). */
    static bool plays(const LiveMicIPC::SharedData* ring) noexcept;

    /** True while a ring is published and its session streams into it (audio thread only:
        it counts as one use of the header in the audio thread's epoch; lock-free). */
    bool isRingActive() noexcept;

    /** "IPC missing", "IPC size mismatch", "IPC unmapped", ... or "IPC ready". Never fails. */
    juce::String getSharedMemoryStatusText() const;

    /** The ring file's size in bytes; 0 when it is missing, a folder or cannot be examined. */
    int64_t getIpcFileSize() const;

    /** Reader passes completed since construction (each looks for the ring once). */
    uint64_t readerPassCount() const noexcept { return readerPasses.load(std::memory_order_acquire); }

    const juce::File ringFile;

    std::atomic<LiveMicIPC::SharedData*> header { nullptr };
    /** Notified (without the mutex) to make the reader look for the ring at once. */
    std::condition_variable readerWake;

    /** Entered by the audio thread around each use of the published header; a replaced
        mapping is unmapped only once it has moved on. */
    ThreadEpoch audioEpoch;

    /** Entered by every other reader of the published header (the editor, on the message
        thread) through a HeaderView; a replaced mapping also waits for it to move on. */
    mutable ThreadEpoch viewEpoch;

    /** A hold on the published header for any thread but the audio thread: the mapping it
        names stays mapped while the view lives, however soon the reader replaces it. Views
        may nest. Null while no ring is published. */
    class HeaderView
    {
    public:
        explicit HeaderView(const LiveMicRingReader& reader) noexcept
            : inUse(reader.viewEpoch), ring(inUse.load(reader.header))
        {
        }
        HeaderView(const HeaderView&) = delete;
        HeaderView& operator=(const HeaderView&) = delete;

        const LiveMicIPC::SharedData* get() const noexcept { return ring; }

    private:
        const ThreadEpoch::Scope inUse;
        const LiveMicIPC::SharedData* const ring;
    };

private:
    struct RetiredMapping
    {
        uint64_t audioStamp;
        uint64_t viewStamp;
        std::unique_ptr<SharedFileMapping> mapping;
    };

    void readerLoop();
    void readerPass();
    bool publishedHeaderIsCurrent(uint64_t device, uint64_t inode) const;

    const Timing timing;
    std::mutex readerMutex;

    // Reader thread (and the destructor once it has stopped).
    std::unique_ptr<SharedFileMapping> currentMapping;
    std::vector<RetiredMapping> retiredMappings;
    uint64_t mappedDevice = 0;
    uint64_t mappedInode = 0;
    bool stopReader = false; // guarded by readerMutex
    std::atomic<uint64_t> readerPasses { 0 };
    // Last: it starts once everything it uses is in place.
    std::thread readerThread;
};
