#pragma once

// A small Live Mic ring writer for the plug-in's tests: it makes the ring folder and file
// as the engine does (or deliberately wrong), initialises the header and streams audio
// into it, with its own clock and whatever header values a test wants.

#include "LiveMicIPC.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qvtest
{
class TestRingWriter
{
public:
    /** Creates folder (mode 0700) and ring file (mode 0600, 192240 bytes) and maps it. A file
        already at that place (one an earlier writer of a test that crashed left) is replaced. */
    explicit TestRingWriter(const juce::File& ringFile) : file(ringFile)
    {
        const auto folder = file.getParentDirectory().getFullPathName().toStdString();
        ::mkdir(folder.c_str(), 0700);
        ::chmod(folder.c_str(), 0700);
        ::unlink(path().c_str());
        create();
    }

    /** Unmaps the ring and removes its file, unless a test has put something else there. */
    ~TestRingWriter()
    {
        unmap();
        struct stat now {};
        if (::lstat(path().c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == created.st_dev
            && now.st_ino == created.st_ino)
            ::unlink(path().c_str());
    }

    TestRingWriter(const TestRingWriter&) = delete;
    TestRingWriter& operator=(const TestRingWriter&) = delete;

    /** Replaces the file by a new one (a new inode), as an engine that recreated it. */
    void recreate()
    {
        unmap();
        ::unlink(path().c_str());
        create();
    }

    std::string path() const { return file.getFullPathName().toStdString(); }

    LiveMicIPC::SharedData& ring() { return *data; }

    /** Starts a session: activeFlag cleared first and set last, indexes from 0. */
    void start(uint64_t generation, uint32_t targetFrames = 3840, uint32_t safetyFrames = 960)
    {
        auto& r = ring();
        r.activeFlag.store(0, std::memory_order_release);
        r.generation.store(generation, std::memory_order_release);
        r.writeIndex.store(0, std::memory_order_release);
        r.readIndex.store(0, std::memory_order_release);
        r.targetFrames.store(targetFrames, std::memory_order_release);
        r.pluginSafetyFrames.store(safetyFrames, std::memory_order_release);
        written = 0;
        clockSeconds = hostSeconds;
        clockFrames = stampedWritten = 0;
        lastVisible = hostSeconds;
        pending.clear();
        r.activeFlag.store(1, std::memory_order_release);
    }

    void stop() { ring().activeFlag.store(0, std::memory_order_release); }

    /** Appends frames of signal(frame number) and publishes them. */
    void write(uint64_t frames, const std::function<float(uint64_t)>& signal)
    {
        auto& r = ring();
        const uint64_t w = r.writeIndex.load(std::memory_order_relaxed);
        for (uint64_t k = 0; k < frames; ++k)
            r.samples[(w + k) % LiveMicIPC::kCapacityFrames] = signal(written + k);
        written += frames;
        r.writeIndex.store(w + frames, std::memory_order_release);
        r.framesWritten.store(w + frames, std::memory_order_release);
    }

    /** Writes what the writer's clock, running at 48000 x (1 + offset) frames a second, owes
        after the elapsed seconds: as it falls due, or in whole packets of packetFrames. */
    void advance(double seconds, double offset, const std::function<float(uint64_t)>& signal, uint64_t packetFrames = 1)
    {
        clock += seconds * 48000.0 * (1.0 + offset);
        auto due = static_cast<uint64_t>(clock);
        due -= (due - clockWritten) % packetFrames;
        if (due > clockWritten)
        {
            write(due - clockWritten, signal);
            clockWritten = due;
        }
    }

    uint64_t fill() { return ring().writeIndex.load() - ring().readIndex.load(); }

    /** The simulated steady clock of stamped writing, in ns: what the monitor's clock reads. */
    int64_t nowNs() const { return baseNs + static_cast<int64_t>(std::llround(hostSeconds * 1.0e9)); }

    /** As the engine writes: the host's time runs on by `seconds`; the writer's clock, at
        48000 x (1 + offset) frames a second, makes a packet of packetFrames whenever one
        falls due; a packet becomes visible `late(packet number)` seconds after it fell due
        (never before the one ahead of it: the engine writes in order), and each write is
        stamped with the time it became visible (sharedMemoryWriteTimestampNs, lastWriteMs)
        and the packet's duration set. */
    void advanceStamped(double seconds, double offset, const std::function<float(uint64_t)>& signal,
                        uint64_t packetFrames = 960, const std::function<double(uint64_t)>& late = {})
    {
        const double rate = 48000.0 * (1.0 + offset);
        const double end = hostSeconds + seconds;
        ring().packetDurationMs.store(static_cast<uint32_t>(std::max<uint64_t>(packetFrames / 48, 1)));
        // Packets falling due within this stretch, at their due times.
        while (true)
        {
            const uint64_t next = clockFrames + packetFrames;
            const double dueAt = clockSeconds + static_cast<double>(packetFrames) / rate;
            if (dueAt > end)
                break;
            const double visible = std::max(lastVisible, dueAt + (late ? std::max(late(packetNumber), 0.0) : 0.0));
            pending.push_back({ next, visible });
            lastVisible = visible;
            clockFrames = next;
            clockSeconds = dueAt;
            ++packetNumber;
        }
        hostSeconds = end;
        while (! pending.empty() && pending.front().visibleAt <= hostSeconds)
        {
            const auto packet = pending.front();
            pending.pop_front();
            write(packet.endFrame - stampedWritten, signal);
            stampedWritten = packet.endFrame;
            const int64_t stamp = baseNs + static_cast<int64_t>(std::llround(packet.visibleAt * 1.0e9));
            ring().lastWriteMs.store(static_cast<uint64_t>(stamp / 1000000));
            ring().sharedMemoryWriteTimestampNs.store(static_cast<uint64_t>(stamp));
        }
    }


private:
    void create()
    {
        const int fd = ::open(path().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create the test ring " + path());
        ::fchmod(fd, 0600);
        ::fstat(fd, &created);
        if (::ftruncate(fd, static_cast<off_t>(LiveMicIPC::kFileSize)) != 0)
            throw std::runtime_error("cannot size the test ring");
        void* address = ::mmap(nullptr, LiveMicIPC::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED)
            throw std::runtime_error("cannot map the test ring");
        data = static_cast<LiveMicIPC::SharedData*>(address);
        initialise();
    }

    void initialise()
    {
        auto& r = *data;
        std::memcpy(r.magic, LiveMicIPC::kMagic, 4);
        r.version = LiveMicIPC::kVersion;
        r.capacityFrames = LiveMicIPC::kCapacityFrames;
        r.activeFlag.store(0);
        r.sampleRate.store(LiveMicIPC::kSampleRate);
        r.channels.store(1);
        r.targetFrames.store(3840);
        r.pluginSafetyFrames.store(960);
        r.hostSampleRate.store(48000);
        r.currentRmsDb.store(-100.0f);
        r.packetDurationMs.store(20);
    }

    void unmap()
    {
        if (data != nullptr)
            ::munmap(data, LiveMicIPC::kFileSize);
        data = nullptr;
    }

    juce::File file;
    LiveMicIPC::SharedData* data = nullptr;
    struct stat created {};
    uint64_t written = 0;
    double clock = 0.0;
    uint64_t clockWritten = 0;

    struct Pending
    {
        uint64_t endFrame;
        double visibleAt;
    };
    int64_t baseNs = 1'000'000'000'000;
    double hostSeconds = 0.0;
    double clockSeconds = 0.0;
    uint64_t clockFrames = 0;
    uint64_t stampedWritten = 0;
    uint64_t packetNumber = 0;
    double lastVisible = 0.0;
    std::deque<Pending> pending;
};

/** Writes a ring as the engine does, in real time: on a thread of its own, a packet of
    packetFrames whenever one falls due on its clock (running offset fast against the
    steady clock), each stamped when written (lastWriteMs, sharedMemoryWriteTimestampNs). */
class PacedRingWriter
{
public:
    PacedRingWriter(TestRingWriter& ringWriter, std::function<float(uint64_t)> signal, double offset = 0.0,
                    uint64_t packetFrames = 960)
        : writer(ringWriter), tone(std::move(signal))
    {
        writer.ring().packetDurationMs.store(static_cast<uint32_t>(std::max<uint64_t>(packetFrames / 48, 1)));
        const auto start = std::chrono::steady_clock::now();
        const double packetNs = 1.0e9 * static_cast<double>(packetFrames) / (48000.0 * (1.0 + offset));
        thread = std::thread([this, start, packetNs, packetFrames] {
            for (uint64_t packets = 1; running.load(); ++packets)
            {
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(packetNs * static_cast<double>(packets))));
                // As the engine publishes a write: the stamp marked while the index moves.
                writer.ring().sharedMemoryWriteTimestampNs.store(LiveMicIPC::kStampBeingWritten, std::memory_order_relaxed);
                writer.write(packetFrames, tone);
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
                writer.ring().lastWriteMs.store(static_cast<uint64_t>(now / 1000000));
                writer.ring().sharedMemoryWriteTimestampNs.store(static_cast<uint64_t>(now));
            }
        });
    }

    ~PacedRingWriter() { stop(); }

    PacedRingWriter(const PacedRingWriter&) = delete;
    PacedRingWriter& operator=(const PacedRingWriter&) = delete;

    void stop()
    {
        running.store(false);
        if (thread.joinable())
            thread.join();
    }

private:
    TestRingWriter& writer;
    std::function<float(uint64_t)> tone;
    std::atomic<bool> running { true };
    std::thread thread;
};
} // namespace qvtest
