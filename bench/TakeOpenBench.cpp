// take-open: what opening a take costs the thread that opens it (the message thread for the
// preview and the waveform, take sync's own thread): time and heap allocations of the
// plug-in's opening next to the framework's WAV reader over the same file (the baseline,
// measured in the same run, take by take in turn), for takes as recorders write them. Then
// the plug-in's opening of takes whose metadata claims or holds megabytes, which the
// framework's reader would take seconds and gigabytes over, so they have no baseline row.
//
//   take-open [--rounds=N]

#include "takes/RegularFileInputStream.h"
#include "takes/TakeAudioReader.h"
#include "RealtimeProbe.h"
#include "WavFixture.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{
// Fills a buffer with a fixed pattern, so a take has the same bytes in each run. As 131 is odd,
// all 256 byte values occur before the pattern repeats: bytes 0, 1 and 2 are 0, 131 and 6 (262 &
// 0xFF).
std::string audio(size_t bytes)
{
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<char>((i * 131) & 0xFF);
    return out;
}

// One table row's result. The times cover all rounds; allocations and opened are overwritten in
// each round, so they hold what the last one saw.
struct Figures
{
    double medianUs = 0.0;
    double worstUs = 0.0;
    uint64_t allocations = 0;  // per open
    bool opened = false;
};

// Needs at least one round, since the median and the worst are read without an empty check; main
// clamps the count to keep that true.
Figures measure(int rounds, const std::function<std::unique_ptr<juce::AudioFormatReader>()>& open)
{
    std::vector<double> times;
    Figures f;
    for (int i = 0; i < rounds; ++i)
    {
        // Armed before the first clock reading and disarmed after the second, so the probe's own
        // cost stays out of the time.
        qvtest::rtprobe::arm();
        const auto t0 = std::chrono::steady_clock::now();
        auto reader = open();
        const auto t1 = std::chrono::steady_clock::now();
        const auto counts = qvtest::rtprobe::disarm();
        f.opened = reader != nullptr;
        // Destroyed once the clock and the probe have stopped, so closing a take counts in neither
        // figure.
        reader.reset();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        f.allocations = counts.allocations;
    }
    std::sort(times.begin(), times.end());
    // With 200 rounds this is index 100, the upper of the two middle times.
    f.medianUs = times[times.size() / 2];
    f.worstUs = times.back();
    return f;
}
} // namespace

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    int rounds = 200;
    // Text that is not a number reads as 0, which the clamp turns into one round.
    for (int i = 1; i < argc; ++i)
        if (juce::String(argv[i]).startsWith("--rounds="))
            rounds = std::max(1, juce::String(argv[i]).fromFirstOccurrenceOf("=", false, false).getIntValue());

    const auto folder = juce::File::createTempFile("take-open");
    folder.createDirectory();
    const auto write = [&](const char* name, const std::string& bytes) {
        const auto file = folder.getChildFile(name);
        file.replaceWithData(bytes.data(), bytes.size());
        return file;
    };
    const auto fmt16 = wavChunk("fmt ", wavFormat(1, 2, 48000, 16));
    const auto info = wavChunk("LIST", std::string("INFOINAM\x06\0\0\0Take 1", 16));
    struct Take
    {
        const char* name;
        juce::File file;
    };
    // The files are written while the list is built, before any timing. Ten seconds of 16-bit
    // stereo take 48000 * 4 * 10 = 1,920,000 bytes; 24-bit mono has 3 bytes per frame and stereo
    // float 8.
    const std::vector<Take> ordinary {
        { "16-bit stereo 10 s", write("a.wav", riffWav(fmt16 + wavChunk("data", audio(48000 * 4 * 10)))) },
        { "24-bit mono + LIST", write("b.wav", riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 24)) + info + wavChunk("data", audio(48000 * 3 * 10)))) },
        { "float extensible", write("c.wav", riffWav(wavChunk("fmt ", wavFormat(0xFFFE, 2, 48000, 32, wavExtensible(32, 3, 3)))
                                                     + wavChunk("data", audio(48000 * 8 * 10)))) },
    };
    // The first cue chunk claims 0xFFFFFFFF bytes but holds 28; the second really holds 64 << 20,
    // or 67,108,864. The 1023 JUNK chunks make 1025 with fmt and data.
    const std::vector<Take> hostile {
        { "cue claims 4 GiB", write("h1.wav", riffWav(fmt16 + wavChunk("data", audio(64)) + wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF))) },
        { "cue holds 64 MiB", write("h2.wav", riffWav(fmt16 + wavChunk("data", audio(64)) + wavChunk("cue ", std::string(64 << 20, '\0')))) },
        { "1025 empty chunks", write("h3.wav", riffWav(fmt16 + [] { std::string s; for (int i = 0; i < 1023; ++i) s += wavChunk("JUNK", {}); return s; }()
                                                          + wavChunk("data", audio(64)))) },
    };

    std::printf("take-open: %d opens per row; median and worst in microseconds, heap allocations per open\n\n", rounds);
    std::printf("%-22s %10s %10s %8s   %10s %10s %8s   %s\n", "take", "median", "worst", "allocs", "base med", "base worst",
                "allocs", "median vs framework");
    for (const auto& t : ordinary)
    {
        const auto ours = measure(rounds, [&] { return TakeAudioReader::open(t.file); });
        const auto base = measure(rounds, [&] {
            // The reader takes over the released stream; the true argument has the framework
            // delete it if no reader can be made.
            return std::unique_ptr<juce::AudioFormatReader>(
                juce::WavAudioFormat().createReaderFor(RegularFileInputStream::open(t.file).release(), true));
        });
        // The ratio compares medians: 30 us against a baseline of 60 us prints 0.50x. A row is
        // marked if either side ended without a reader, as its times then describe a failed open.
        std::printf("%-22s %10.1f %10.1f %8llu   %10.1f %10.1f %8llu   %.2fx%s\n", t.name, ours.medianUs, ours.worstUs,
                    static_cast<unsigned long long>(ours.allocations), base.medianUs, base.worstUs,
                    static_cast<unsigned long long>(base.allocations), ours.medianUs / base.medianUs,
                    ours.opened && base.opened ? "" : "  (NOT OPENED)");
    }
    std::printf("\n%-22s %10s %10s %8s   %s\n", "refused take", "median", "worst", "allocs", "outcome");
    // Here a null reader is the expected result, so the outcome column reads the opened flag the
    // other way round.
    for (const auto& t : hostile)
    {
        const auto ours = measure(rounds, [&] { return TakeAudioReader::open(t.file); });
        std::printf("%-22s %10.1f %10.1f %8llu   %s\n", t.name, ours.medianUs, ours.worstUs, static_cast<unsigned long long>(ours.allocations),
                    ours.opened ? "OPENED (wrong)" : "refused");
    }
    folder.deleteRecursively();
    return 0;
}
