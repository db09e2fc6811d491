// Encodes 60 s of stereo cue audio through the real music-cue sender path: a cue block
// in a private temporary folder kept full by a writer thread, read, resampled from
// 44.1 kHz, Opus-encoded and packetised by MusicCueSender as fast as it can. Prints the
// real-time factor and the sender thread's CPU time per second of audio.

#include "MusicCueIPC.h"
#include "remote/MusicCueSender.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{
constexpr int kSeconds = 60;
// At 50 packets a second each packet carries 20 ms of audio, the 0.02 used in the sums at the end;
// 60 s make 3000 packets.
constexpr int kPackets = kSeconds * 50;
constexpr int kSlotFrames = 512;
constexpr double kHostRate = 44100.0;

// Counts the calling thread alone, so both readings of a span must be taken on the thread being
// measured; here that is the one that runs the packet callback.
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
} // namespace

int main()
{
    // mkdtemp fills in the X's in place, so this must be a writable array, and folder points into
    // it.
    char folderTemplate[] = "/tmp/qv-music-cue-bench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate); // mode 0700
    if (folder == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/Cue-0123456789abcdef0123456789abcdef";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // The new file is empty; it must reach its full size before it is mapped, as touching pages
    // past the end of a file raises SIGBUS.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(CueIPC::kFileBytes)) != 0)
    {
        std::perror("cue block");
        return 1;
    }
    void* address = ::mmap(nullptr, CueIPC::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED)
    {
        std::perror("mmap");
        return 1;
    }
    auto* block = static_cast<CueIPC::SharedData*>(address);
    CueIPC::initialise(*block);
    // The stamp goes in before active, so a reader that acquires active as 1 also sees the stamp.
    CueIPC::storeRelease(block->enableStampMs, std::uint64_t{1});
    CueIPC::storeRelease(block->active, std::uint8_t{1});

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        double phase = 0.0;
        std::int64_t song = 0;
        while (writing.load(std::memory_order_relaxed))
        {
            const std::uint64_t w = block->writeIndex;
            // The indexes count on without wrapping and only the slot lookup takes the modulo, so
            // their difference is the number of unread slots; at kSlotCount, another write would
            // overwrite one of them.
            if (w - CueIPC::loadAcquire(block->readIndex) >= CueIPC::kSlotCount)
            {
                std::this_thread::yield();
                continue;
            }
            CueIPC::Slot& slot = block->slots[w % CueIPC::kSlotCount];
            slot.songSamples = song;
            // 120 bpm is two quarter notes a second: at song = 44100 the position is 2.0.
            slot.ppq = static_cast<double>(song) / kHostRate * 2.0;
            slot.bpm = 120.0;
            slot.sampleRate = kHostRate;
            slot.generation = 1;
            slot.frames = kSlotFrames;
            slot.isPlaying = 1;
            slot.positionValid = 1;
            for (int i = 0; i < kSlotFrames; ++i)
            {
                const float s = static_cast<float>(0.5 * std::sin(phase));
                slot.samples[2 * i] = s;
                slot.samples[2 * i + 1] = -s;
                // The phase carries over from slot to slot, so the sine has no jumps, and wrapping
                // it at 2 pi keeps it small.
                phase = std::fmod(phase + 2.0 * M_PI * 440.0 / kHostRate, 2.0 * M_PI);
            }
            song += kSlotFrames;
            // Published last, with release order, so that a reader that sees the new index also
            // sees the filled slot.
            CueIPC::storeRelease(block->writeIndex, w + 1);
        }
    });

    std::mutex mutex;
    std::condition_variable done;
    int packets = 0;
    std::size_t bytes = 0;
    double cpuStart = 0.0;
    double cpuEnd = 0.0;
    std::chrono::steady_clock::time_point wallStart;
    std::chrono::steady_clock::time_point wallEnd;

    {
        MusicCueSender sender(
            [&](const std::vector<std::uint8_t>& packet, const nlohmann::json&) {
                if (packet.empty())
                    return true;
                std::lock_guard<std::mutex> lock(mutex);
                // The clocks start inside the first packet's callback, which keeps the sender's
                // start-up out of the figures.
                if (packets == 0)
                {
                    cpuStart = threadCpuSeconds();
                    wallStart = std::chrono::steady_clock::now();
                }
                // The sender runs on until it is destroyed; packets beyond the target must not
                // change the totals or the end times.
                if (packets < kPackets)
                {
                    ++packets;
                    bytes += packet.size();
                    if (packets == kPackets)
                    {
                        cpuEnd = threadCpuSeconds();
                        wallEnd = std::chrono::steady_clock::now();
                        done.notify_all();
                    }
                }
                return true;
            },
            juce::File(juce::String(folder)));

        // Declared after sender, so the mutex is released before the sender is destroyed and a
        // callback still in progress can finish.
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return packets >= kPackets; });
    }
    // The writer outlives the sender, and must be joined before the block it writes to is
    // unmapped.
    writing.store(false);
    writer.join();
    ::munmap(address, CueIPC::kFileBytes);
    ::unlink(path.c_str());
    ::rmdir(folder);

    // The first packet's own work is outside the measured span: one packet less of audio.
    const double audioSeconds = static_cast<double>(kPackets - 1) * 0.02;
    const double wall = std::chrono::duration<double>(wallEnd - wallStart).count();
    const double cpu = cpuEnd - cpuStart;
    // The bit rate includes the first packet, so it divides by the full 60 s: 450000 bytes would
    // give 60.0 kbit/s.
    std::printf("music-cue: %d packets (%.1f s of 44.1 kHz stereo audio), %.1f kbit/s on the wire\n", kPackets,
                kPackets * 0.02, static_cast<double>(bytes) * 8.0 / (kPackets * 0.02) / 1000.0);
    std::printf("real-time factor: %.1f x\n", audioSeconds / wall);
    std::printf("sender CPU per second of audio: %.2f ms (%.3f %% of one core)\n", cpu / audioSeconds * 1000.0,
                cpu / audioSeconds * 100.0);
    return 0;
}
