// How a take's WAV file is opened: takes as recorders write them read sample for sample as
// the framework's WAV reader reads the whole file; the reader is given no metadata and
// opening reads no more than the chunk headers and the format; layouts out of bounds
// (metadata that claims or holds megabytes, too many chunks, no format before the audio,
// two of a kind) are refused.

#include "takes/TakeAudioReader.h"
#include "takes/TakeWavLayout.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
/** Bytes that are not silence and differ from frame to frame (any bit pattern, NaNs of
    float data included: samples are compared bit for bit). */
std::string audioBytes(size_t count, uint32_t seed)
{
    std::string out(count, '\0');
    // A xorshift generator whose state is zero stays at zero; adding 1 gives seed 0 a usable
    // start. The same seed gives the same bytes on each run.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

/** A stream over bytes that counts what is read through it. */
class CountingStream : public juce::MemoryInputStream
{
public:
    // The false means that the bytes are not copied, so the caller's string must outlive the
    // stream and any reader that owns it.
    CountingStream(const std::string& bytes, std::shared_ptr<int64_t> counter)
        : juce::MemoryInputStream(bytes.data(), bytes.size(), false), readBytes(std::move(counter))
    {
    }

    // Counts what was delivered, not what was asked for. Seeks are not counted, so skipping over a
    // chunk costs nothing.
    int read(void* destination, int howMany) override
    {
        const int got = juce::MemoryInputStream::read(destination, howMany);
        *readBytes += got;
        return got;
    }

private:
    // Shared with openBytes, because a refused open may destroy the stream before the total is
    // read.
    std::shared_ptr<int64_t> readBytes;
};

struct Opened
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    // The total at the moment open returned; samples read later are not included.
    int64_t bytesRead = 0;
};

Opened openBytes(const std::string& bytes)
{
    auto counter = std::make_shared<int64_t>(0);
    Opened opened;
    opened.reader = TakeAudioReader::open(std::make_unique<CountingStream>(bytes, counter));
    opened.bytesRead = *counter;
    return opened;
}

// The file lasts only as long as the caller's TemporaryFile, which deletes it when destroyed.
juce::File writeTemp(const juce::TemporaryFile& temp, const std::string& bytes)
{
    temp.getFile().replaceWithData(bytes.data(), bytes.size());
    return temp.getFile();
}

// Reads the take from its first frame to its last into a buffer of the same shape, so two readers'
// results can be compared channel by channel.
juce::AudioBuffer<float> everySample(juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> buffer(static_cast<int>(reader.numChannels), static_cast<int>(reader.lengthInSamples));
    buffer.clear();
    EXPECT_TRUE(reader.read(&buffer, 0, buffer.getNumSamples(), 0, true, true));
    return buffer;
}

std::string fmtAndData(const std::string& format, const std::string& data)
{
    return wavChunk("fmt ", format) + wavChunk("data", data);
}

/** An RF64 file: a ds64 chunk with the real sizes, the format, then data whose own
    32-bit length says "see ds64". */
std::string rf64Wav(const std::string& format, const std::string& data)
{
    const auto formatChunk = wavChunk("fmt ", format);
    std::string ds64(28, '\0');
    // Counts all that follows the 8-byte RF64 header: "WAVE" (4), the ds64 chunk (8 + 28), the
    // format chunk, the data header (8) and the data. For a 16-byte format and 9600 bytes of audio
    // that is 4 + 36 + 24 + 8 + 9600 = 9672.
    const uint64_t riffBytes = 4 + 36 + formatChunk.size() + 8 + data.size();
    const uint64_t dataBytes = data.size();
    std::memcpy(&ds64[0], &riffBytes, 8);
    std::memcpy(&ds64[8], &dataBytes, 8);
    std::string out("RF64\xff\xff\xff\xffWAVE", 12);
    // Only the 8-byte header of the data chunk is kept, with its length field all ones; the audio
    // is then appended unchanged.
    return out + wavChunk("ds64", ds64) + formatChunk + wavChunk("data", data, 0xFFFFFFFF).substr(0, 8) + data;
}
} // namespace

TEST(TakeAudioReader, TakesReadAsTheFrameworkReadsTheWholeFile)
{
    const auto pcm16 = wavFormat(1, 1, 48000, 16);
    // Lengths are given explicitly because the size field and the title contain zero bytes, at
    // which a plain literal would end.
    const auto info = wavChunk("LIST", std::string("INFOINAM", 8) + std::string("\x06\0\0\0Take\0\0", 10));
    const auto bext = wavChunk("bext", std::string(602, ' '));
    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // Audio sizes are bytes per frame times frames: 6 * 4410 is 24-bit stereo. The odd case, 3 *
    // 4801 = 14403 bytes, is there because RIFF pads chunks to even lengths.
    const std::vector<Case> cases {
        { "16-bit mono", riffWav(fmtAndData(pcm16, audioBytes(2 * 4800, 1))) },
        { "16-bit stereo", riffWav(fmtAndData(wavFormat(1, 2, 48000, 16), audioBytes(4 * 4800, 2))) },
        { "24-bit stereo at 44.1 kHz", riffWav(fmtAndData(wavFormat(1, 2, 44100, 24), audioBytes(6 * 4410, 3))) },
        { "24-bit mono, odd data length", riffWav(fmtAndData(wavFormat(1, 1, 48000, 24), audioBytes(3 * 4801, 4))) },
        { "32-bit integer stereo", riffWav(fmtAndData(wavFormat(1, 2, 96000, 32), audioBytes(8 * 960, 5))) },
        { "32-bit float mono", riffWav(fmtAndData(wavFormat(3, 1, 48000, 32), audioBytes(4 * 4800, 6))) },
        { "32-bit float stereo", riffWav(fmtAndData(wavFormat(3, 2, 48000, 32), audioBytes(8 * 4800, 7))) },
        { "extensible 24-bit PCM stereo",
          riffWav(fmtAndData(wavFormat(0xFFFE, 2, 48000, 24, wavExtensible(24, 3, 1)), audioBytes(6 * 4800, 8))) },
        { "extensible float mono",
          riffWav(fmtAndData(wavFormat(0xFFFE, 1, 48000, 32, wavExtensible(32, 4, 3)), audioBytes(4 * 4800, 9))) },
        { "an 18-byte format chunk", riffWav(fmtAndData(wavFormat(1, 1, 48000, 16, std::string(2, '\0')), audioBytes(2 * 480, 10))) },
        { "metadata before and after the audio",
          riffWav(bext + wavChunk("fmt ", pcm16) + info + wavChunk("JUNK", std::string(7, '\0')) + wavChunk("data", audioBytes(2 * 4800, 11))
                  + info + wavChunk("id3 ", std::string(333, 'i'))) },
        { "chunks past the RIFF size are not the file's",
          [&] {
              // The RIFF size is fixed before the extra chunk is added, so that chunk lies outside
              // it. Counted as part of the file, its 4 GiB claim would get the take refused.
              auto b = riffWav(fmtAndData(pcm16, audioBytes(2 * 480, 12)));
              return b + wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF);
          }() },
        { "data that runs into a trailing chunk",
          riffWav(wavChunk("fmt ", pcm16) + wavChunk("data", audioBytes(2 * 480, 13), 2 * 490) + info) },
        { "RF64", rf64Wav(pcm16, audioBytes(2 * 4800, 14)) },
        { "no audio at all", riffWav(fmtAndData(pcm16, {})) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::TemporaryFile temp(".wav");
        const auto file = writeTemp(temp, c.bytes);
        // The yardstick is JUCE's own reader over the same bytes. It takes ownership of the
        // stream, and the final true deletes the stream if opening fails.
        std::unique_ptr<juce::AudioFormatReader> expected(
            juce::WavAudioFormat().createReaderFor(new juce::MemoryInputStream(c.bytes.data(), c.bytes.size(), false), true));
        ASSERT_NE(expected, nullptr);
        const auto reader = TakeAudioReader::open(file);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->sampleRate, expected->sampleRate);
        EXPECT_EQ(reader->numChannels, expected->numChannels);
        EXPECT_EQ(reader->bitsPerSample, expected->bitsPerSample);
        EXPECT_EQ(reader->usesFloatingPointData, expected->usesFloatingPointData);
        EXPECT_EQ(reader->lengthInSamples, expected->lengthInSamples);
        EXPECT_EQ(reader->getChannelLayout(), expected->getChannelLayout());
        // Buffers of different shapes can't be compared without running past one of them, and the
        // checks above have already reported the difference. An empty take has no samples to
        // compare.
        if (reader->lengthInSamples != expected->lengthInSamples || reader->numChannels != expected->numChannels
            || reader->lengthInSamples == 0)
            continue;
        const auto ours = everySample(*reader);
        const auto theirs = everySample(*expected);
        for (int ch = 0; ch < ours.getNumChannels(); ++ch)
            EXPECT_EQ(std::memcmp(ours.getReadPointer(ch), theirs.getReadPointer(ch), sizeof(float) * static_cast<size_t>(ours.getNumSamples())), 0)
                << "channel " << ch;
        // Reads past the end give silence, as they do from the file.
        juce::AudioBuffer<float> past(static_cast<int>(reader->numChannels), 64);
        // Starts at the first frame after the end. The buffer is not cleared beforehand, so the
        // silence has to come from the read itself.
        EXPECT_TRUE(reader->read(&past, 0, 64, reader->lengthInSamples, true, true));
        EXPECT_EQ(past.getMagnitude(0, 64), 0.0f);
    }
}

TEST(TakeAudioReader, OpeningReadsAndKeepsNoMetadata)
{
    // 200,000 cue points (4.8 MB) are refused; 100,000 (2.4 MB) are within bounds, and the
    // framework alone would read and keep every one of them.
    for (const int points : { 100000, 200000 })
    {
        SCOPED_TRACE(points);
        // A 4-byte count, then 24 bytes a point: 2,400,004 bytes for 100,000 points and 4,800,004
        // for 200,000, on either side of 4 MiB (4,194,304).
        std::string cue(4 + 24 * static_cast<size_t>(points), '\0');
        const auto count = static_cast<uint32_t>(points);
        std::memcpy(&cue[0], &count, 4);
        for (int i = 0; i < points; ++i)
            std::memcpy(&cue[4 + 24 * static_cast<size_t>(i) + 8], "data", 4);
        const auto bytes = riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 16)) + wavChunk("cue ", cue)
                                   + wavChunk("data", audioBytes(2 * 4800, 20)));
        const auto opened = openBytes(bytes);
        // The cue chunk stands before the audio, so the reader has to skip it by its length to
        // stay under this. The bound applies to the refused file too.
        EXPECT_LT(opened.bytesRead, 4096);
        EXPECT_EQ(opened.reader != nullptr, points == 100000);
        if (opened.reader != nullptr)
        {
            // 9600 bytes at 2 per sample, which shows that the audio behind the skipped chunk was
            // found.
            EXPECT_EQ(opened.reader->lengthInSamples, 4800);
            EXPECT_EQ(opened.reader->metadataValues.size(), 0);
        }
    }
}

TEST(TakeAudioReader, LayoutsOutOfBoundsAreRefused)
{
    const auto format = wavChunk("fmt ", wavFormat(1, 1, 48000, 16));
    const auto data = wavChunk("data", audioBytes(2 * 480, 30));
    const auto mib = [](int64_t n) { return n * 1024 * 1024; };
    struct Case
    {
        const char* what;
        std::string bytes;
        // The rows expected to open sit exactly on a limit, and the row after each goes just past
        // it.
        bool playable;
    };
    // Chunk headers count towards the 4 MiB: 4 MiB - 8 plus an 8-byte header fits exactly, while 2
    // MiB + 8 plus 2 MiB - 14 + 8 is two bytes over. Format and data count as chunks, so 1022 JUNK
    // chunks make 1024.
    const std::vector<Case> cases {
        { "a cue chunk claiming 4 GiB after the audio", riffWav(format + data + wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF)),
          false },
        { "a cue chunk claiming 4 GiB before it", riffWav(format + wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF) + data), false },
        { "a cue chunk of 64 MiB that the file holds",
          [&] {
              // These bytes are really in the file, unlike the mere claims in other rows, so the
              // refusal has to rest on the chunk's size.
              std::string cue(static_cast<size_t>(mib(64)), '\0');
              const uint32_t points = static_cast<uint32_t>((cue.size() - 4) / 24);
              std::memcpy(&cue[0], &points, 4);
              return riffWav(format + data + wavChunk("cue ", cue));
          }(),
          false },
        { "a LIST chunk claiming 16 MiB", riffWav(format + data + wavChunk("LIST", std::string("INFOICMT", 8), mib(16))), false },
        { "smpl and inst chunks claiming 4 GiB",
          riffWav(format + wavChunk("smpl", std::string(36, '\0'), 0xFFFFFFF0) + wavChunk("inst", std::string(7, '\0'), 0xFFFFFFF0) + data),
          false },
        { "metadata of 4 MiB in all", riffWav(format + wavChunk("LIST", std::string(static_cast<size_t>(mib(4) - 8), 'x')) + data), true },
        { "metadata two bytes over 4 MiB in all",
          riffWav(format + wavChunk("LIST", std::string(static_cast<size_t>(mib(2)), 'x'))
                  + wavChunk("JUNK", std::string(static_cast<size_t>(mib(2) - 14), 'x')) + data),
          false },
        { "1024 chunks", riffWav(format + [] { std::string s; for (int i = 0; i < 1022; ++i) s += wavChunk("JUNK", {}); return s; }() + data),
          true },
        { "1025 chunks", riffWav(format + [] { std::string s; for (int i = 0; i < 1023; ++i) s += wavChunk("JUNK", {}); return s; }() + data),
          false },
        { "audio before the format", riffWav(data + format), false },
        { "two data chunks", riffWav(format + data + data), false },
        { "two format chunks", riffWav(format + format + data), false },
        { "a 14-byte format chunk", riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 16).substr(0, 14)) + data), false },
        { "a 2 KiB format chunk", riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 16, std::string(2032, '\0'))) + data), false },
        { "a format chunk claiming 4 GiB", riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 16), 0xFFFFFFFF) + data), false },
        { "no data chunk", riffWav(format), false },
        { "not RIFF", [&] { auto b = riffWav(format + data); b[0] = 'F'; return b; }(), false },
        { "RF64 without ds64", [&] { auto b = riffWav(format + data); std::memcpy(&b[0], "RF64", 4); return b; }(), false },
        { "a compressed format", riffWav(wavChunk("fmt ", wavFormat(0x0055, 1, 48000, 16)) + data), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::TemporaryFile temp(".wav");
        const auto file = writeTemp(temp, c.bytes);
        // A refusal is a null reader, not an exception or a reader of zero length.
        EXPECT_EQ(TakeAudioReader::open(file) != nullptr, c.playable);
        // Refused or not, opening reads the chunk headers and the format, nothing more.
        EXPECT_LT(openBytes(c.bytes).bytesRead, 64 * 1024);
    }
}
