// Opening take files for the preview and take sync: only regular files are opened, so a
// FIFO named like a take blocks no thread; a header describing audio outside the bounds
// or larger than its file, or metadata out of bounds, makes the take unreadable, as a
// broken file does.

#include "processor/PluginProcessor.h"
#include "MessagePump.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
/** A 48 kHz mono 16-bit WAV of 480 frames, its header then changed by edit. */
juce::File writeWav(const juce::File& file, const std::function<void(std::string&)>& edit)
{
    auto bytes = pcm16Mono48kWavHeader(960) + std::string(960, '\x10');
    edit(bytes);
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}

void put32(std::string& bytes, size_t at, uint32_t v)
{
    std::memcpy(&bytes[at], &v, 4);
}

void put16(std::string& bytes, size_t at, uint16_t v)
{
    std::memcpy(&bytes[at], &v, 2);
}

/** Appends a chunk after the audio, counted in the RIFF size. */
void appendChunk(std::string& bytes, const std::string& chunk)
{
    bytes += chunk;
    put32(bytes, 4, static_cast<uint32_t>(bytes.size() - 8));
}

void setRate(std::string& bytes, uint32_t rate)
{
    put32(bytes, 24, rate);
    put32(bytes, 28, rate * 2);
}

Take takeOf(const juce::File& file)
{
    Take take;
    take.takeId = "t";
    take.audioFile = file;
    return take;
}

/** Waits until take sync's prefetch thread has finished opening the take it was last given
    (it sets the play position afresh after each open: -1, or where the take starts), once
    the test has put the position at 5. */
bool takeSyncOpened(QuorvinPluginAudioProcessor& p)
{
    return qvtest::pumpUntil([&] { return p.takeSync.position.load() != 5; }, 60000);
}

/** Frees a thread stuck opening a FIFO for reading: if the test is not done after a long
    while, it opens the write end, which lets such an open return. Counts each rescue. */
class FifoRescue
{
public:
    explicit FifoRescue(std::string fifoPath) : path(std::move(fifoPath)), thread([this] { run(); }) {}
    ~FifoRescue() { finish(); }

    /** Ends the watch; returns how many times a blocked open had to be freed. */
    int finish()
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
        return rescues;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (! wake.wait_for(guard, std::chrono::seconds(20), [this] { return done; }))
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
            {
                ++rescues;
                ::close(fd);
            }
        }
    }

    const std::string path;
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    int rescues = 0;
    std::thread thread;
};
} // namespace

TEST(TakeFiles, HeadersOutsideTheBoundsMakeTheTakeUnreadable)
{
    juce::TemporaryFile good(".wav");
    writeWav(good.getFile(), [](std::string&) {});
    struct Case
    {
        const char* what;
        std::function<void(std::string&)> edit;
        bool readable;
    };
    const Case cases[] = {
        { "a plain take", [](std::string&) {}, true },
        { "8 kHz", [](std::string& b) { setRate(b, 8000); }, true },
        { "384 kHz", [](std::string& b) { setRate(b, 384000); }, true },
        { "2 GHz", [](std::string& b) { setRate(b, 2000000000u); }, false },
        { "7999 Hz", [](std::string& b) { setRate(b, 7999); }, false },
        { "384001 Hz", [](std::string& b) { setRate(b, 384001); }, false },
        { "nine channels",
          [](std::string& b) {
              put16(b, 22, 9);
              put16(b, 32, 18);
              put32(b, 28, 48000 * 18);
          },
          false },
        { "more frames than the file holds", [](std::string& b) { put32(b, 40, 96000000); }, false },
        { "a short chunk after the audio", [](std::string& b) { appendChunk(b, wavChunk("LIST", std::string("INFOINAM\4\0\0\0Take", 16))); }, true },
        { "a cue chunk claiming 4 GiB", [](std::string& b) { appendChunk(b, wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF)); }, false },
        { "a cue chunk of 64 MiB", [](std::string& b) { appendChunk(b, wavChunk("cue ", std::string(64 << 20, '\0'))); }, false },
        { "a LIST chunk claiming 16 MiB", [](std::string& b) { appendChunk(b, wavChunk("LIST", "INFOICMT", 16 << 20)); }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::TemporaryFile wav(".wav");
        writeWav(wav.getFile(), c.edit);
        QuorvinPluginAudioProcessor p;
        p.prepareToPlay(48000.0, 512);

        // Take sync first holds a good take, so that refusing the next one shows.
        p.loadTake(takeOf(good.getFile()));
        ASSERT_TRUE(qvtest::pumpUntil([&] { return p.takeSync.current.load() != nullptr; }));
        p.takeSync.position.store(5);
        p.loadTake(takeOf(wav.getFile()));

        EXPECT_EQ(p.loadedTake.loadFailed, ! c.readable);
        EXPECT_EQ(p.readerSource != nullptr, c.readable);
        ASSERT_TRUE(takeSyncOpened(p));
        if (c.readable)
            EXPECT_TRUE(qvtest::pumpUntil([&] { return p.takeSync.current.load() != nullptr; }));
        else
            EXPECT_EQ(p.takeSync.current.load(), nullptr);
    }
}

TEST(TakeFiles, FifoNamedLikeATakeBlocksNothing)
{
    const auto folder = juce::File::createTempFile("fifo-take");
    ASSERT_TRUE(folder.createDirectory());
    const auto fifo = folder.getChildFile("x.wav");
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    FifoRescue rescue(fifo.getFullPathName().toStdString());
    {
        QuorvinPluginAudioProcessor p;
        p.prepareToPlay(48000.0, 512);
        p.takeSync.position.store(5);
        p.loadTake(takeOf(fifo));
        EXPECT_TRUE(p.loadedTake.loadFailed);
        EXPECT_EQ(p.readerSource, nullptr);
        EXPECT_TRUE(takeSyncOpened(p));
        EXPECT_EQ(p.takeSync.current.load(), nullptr);
    } // teardown returns
    EXPECT_EQ(rescue.finish(), 0);
    folder.deleteRecursively();
}
