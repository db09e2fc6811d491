// The band-limited rate converter on its own: output frame k sounds at input time
// k x in/out once primed, at every rate pair the plug-in meets; a conversion started in
// the middle of a signal, primed with the frames before, gives the very samples a
// conversion from the start gives there; the variable converter follows a ratio that
// changes block by block without a click; nothing allocates or locks after prepare().
// The variable converter the Live Mic monitor steers: tones and a sweep between 48 and
// 44.1 kHz against the images, distortion and droop a studio accepts, the alignment
// priming gives, the delay it reports, and no click when the speed steps from one call
// to the next.

#include "audio/RateConverter.h"
#include "RealtimeProbe.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace
{
/** Converts a mono signal through c in calls of `outBlock` output frames. */
std::vector<float> convertAll(RateConverter& c, const std::vector<float>& in, size_t outFrames, int outBlock = 300)
{
    std::vector<float> out(outFrames);
    size_t used = 0, made = 0;
    while (made < outFrames)
    {
        const float* from[1] = { in.data() + used };
        float* to[1] = { out.data() + made };
        const int avail = static_cast<int>(std::min<size_t>(in.size() - used, 4096));
        int produced = 0;
        used += static_cast<size_t>(c.process(from, avail, to, static_cast<int>(std::min<size_t>(outBlock, outFrames - made)), &produced));
        made += static_cast<size_t>(produced);
        if (produced == 0)
            break;
    }
    return out;
}

std::vector<float> sine(double hz, double rate, size_t frames, double phase = 0.0)
{
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
    return x;
}
} // namespace

TEST(RateConverter, PrimedOutputSoundsAtItsInputTimeAtEveryRatePair)
{
    struct Case
    {
        double in, out;
        bool variable;
    };
    const Case cases[] = { { 48000, 44100, false }, { 44100, 48000, false }, { 48000, 96000, false }, { 96000, 44100, false },
                           { 22050, 48000, false }, { 48000, 8000, false },  { 44100, 47999, false }, { 48000, 44100, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + (c.variable ? " variable" : ""));
        RateConverter r;
        ASSERT_TRUE(r.prepare(1, c.in, c.out, 4096, c.variable));
        EXPECT_FALSE(r.isIdentity());
        // A 1 kHz sine from its first frame: past the filter's reach of the start, output
        // frame k is the sine at input time k x in/out.
        const auto in = sine(1000.0, c.in, static_cast<size_t>(c.in));
        r.reset();
        r.prime(nullptr, 0);
        const size_t frames = static_cast<size_t>(0.5 * c.out);
        const auto out = convertAll(r, in, frames);
        double worst = 0.0;
        for (size_t k = 200; k < frames; ++k)
            worst = std::max(worst, std::abs(out[k] - 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / c.out)));
        // Polyphase: -100 dB and better; the variable converter's interpolated phases, -80 dB.
        EXPECT_LT(worst, c.variable || r.outputCycle() == 0 ? 5.0e-5 : 5.0e-6);
    }
}

TEST(RateConverter, AStartPrimedWithTheFramesBeforeGivesTheSamplesOfARunFromTheStart)
{
    // What the take paths rely on after a seek or a gap: started at a frame where its phase
    // is known (a whole number of phase cycles in) and primed with the frames before, the
    // converter's output is bit for bit that of an unbroken run.
    for (const auto& [inRate, outRate] : { std::pair { 48000.0, 44100.0 }, std::pair { 44100.0, 48000.0 } })
    {
        SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate));
        RateConverter r;
        ASSERT_TRUE(r.prepare(1, inRate, outRate, 4096));
        std::vector<float> in(48000);
        uint32_t state = 9;
        for (auto& v : in)
            v = static_cast<float>(static_cast<int32_t>(state = state * 1664525u + 1013904223u)) / 4294967296.0f;
        r.reset();
        r.prime(nullptr, 0);
        const auto whole = convertAll(r, in, 20000);

        const int64_t cycles = 37;
        const auto start = static_cast<size_t>(cycles * r.inputCycle());
        const auto firstOut = static_cast<size_t>(cycles * r.outputCycle());
        r.reset();
        std::vector<float> history(in.begin() + static_cast<std::ptrdiff_t>(start) - r.primeFrames(),
                                   in.begin() + static_cast<std::ptrdiff_t>(start));
        const float* h[1] = { history.data() };
        r.prime(h, static_cast<int>(history.size()));
        const std::vector<float> rest(in.begin() + static_cast<std::ptrdiff_t>(start), in.end());
        const auto resumed = convertAll(r, rest, 20000 - firstOut, 512);
        ASSERT_EQ(std::memcmp(resumed.data(), whole.data() + firstOut, resumed.size() * sizeof(float)), 0);

        // Primed with silence instead, the first outputs are not the signal's.
        r.reset();
        r.prime(nullptr, 0);
        const auto cold = convertAll(r, rest, 64);
        EXPECT_NE(std::memcmp(cold.data(), whole.data() + firstOut, 64 * sizeof(float)), 0);
    }
}

TEST(RateConverter, HistoryLongerThanTheFilterPrimesWithItsNewestFrames)
{
    // Planar and interleaved priming alike, fixed and variable: a history longer than
    // primeFrames() counts from its end, as if only its newest frames had been given.
    for (const bool variable : { false, true })
    {
        SCOPED_TRACE(variable ? "variable" : "fixed");
        RateConverter r;
        ASSERT_TRUE(r.prepare(1, 48000.0, 44100.0, 4096, variable));
        std::vector<float> history(static_cast<size_t>(r.primeFrames()) + 100);
        uint32_t state = 5;
        for (auto& v : history)
            v = static_cast<float>(static_cast<int32_t>(state = state * 1664525u + 1013904223u)) / 4294967296.0f;
        const std::vector<float> newest(history.end() - r.primeFrames(), history.end());
        const auto in = sine(1000.0, 48000.0, 8192);
        const auto primedWith = [&](const std::vector<float>& h, bool interleaved) {
            r.reset();
            const float* planar[1] = { h.data() };
            if (interleaved)
                r.primeInterleaved(h.data(), static_cast<int>(h.size()));
            else
                r.prime(planar, static_cast<int>(h.size()));
            return convertAll(r, in, 4096);
        };
        const auto reference = primedWith(newest, false);
        EXPECT_EQ(primedWith(history, false), reference);
        EXPECT_EQ(primedWith(history, true), reference);
        EXPECT_EQ(primedWith(newest, true), reference);
        EXPECT_NE(primedWith({}, false), reference) << "the history is heard";
    }
}

TEST(RateConverter, SameRateCopiesAndUnusableRatesConvertNothing)
{
    RateConverter same;
    ASSERT_TRUE(same.prepare(2, 48000.0, 48000.0, 512));
    EXPECT_TRUE(same.isIdentity());
    std::vector<float> l(512), r(512), ol(512), orr(512);
    for (int i = 0; i < 512; ++i)
    {
        l[static_cast<size_t>(i)] = static_cast<float>(i) * 1.0e-3f;
        r[static_cast<size_t>(i)] = -static_cast<float>(i) * 1.0e-3f;
    }
    const float* in[2] = { l.data(), r.data() };
    float* out[2] = { ol.data(), orr.data() };
    int produced = 0;
    EXPECT_EQ(same.process(in, 512, out, 512, &produced), 512);
    EXPECT_EQ(produced, 512);
    EXPECT_EQ(ol, l);
    EXPECT_EQ(orr, r);

    RateConverter bad;
    for (const auto& [a, b] : { std::pair { 192000.0, 8000.0 }, std::pair { 0.0, 48000.0 }, std::pair { 48000.0, std::nan("") } })
    {
        EXPECT_FALSE(bad.prepare(2, a, b, 512)) << a << " -> " << b;
        EXPECT_EQ(bad.process(in, 512, out, 512, &produced), 0);
        EXPECT_EQ(produced, 0);
    }
}

TEST(RateConverter, VariableRatioStepsWithoutAClickAndNothingAllocatesAfterPrepare)
{
    // The Live Mic way: a ratio steered block by block around its nominal value. A sine
    // through it never jumps by more than the steepest step of the sine itself (plus the
    // converter's own error), across every change of the ratio.
    RateConverter r;
    ASSERT_TRUE(r.prepare(1, 48000.0, 44100.0, 4096, true));
    const auto in = sine(1000.0, 48000.0, 96000);
    r.reset();
    r.prime(nullptr, 0);
    std::vector<float> out;
    out.reserve(150 * 512);
    std::vector<float> block(512);
    size_t used = 0;
    qvtest::rtprobe::arm();
    for (int b = 0; b < 150 && used + 1200 < in.size(); ++b)
    {
        r.setSpeed(b % 2 == 0 ? 1.0 / 1.005 : 1.0 / 0.995);
        const float* from[1] = { in.data() + used };
        float* to[1] = { block.data() };
        int produced = 0;
        used += static_cast<size_t>(r.process(from, 1200, to, 512, &produced));
        out.insert(out.end(), block.begin(), block.begin() + produced);
    }
    const auto counts = qvtest::rtprobe::disarm();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    ASSERT_GT(out.size(), 50000u);
    const double steepest = 0.5 * 2.0 * std::numbers::pi * 1000.0 / 44100.0 * 1.01;
    double worstStep = 0.0;
    for (size_t i = 1000; i < out.size(); ++i)
        worstStep = std::max(worstStep, static_cast<double>(std::abs(out[i] - out[i - 1])));
    EXPECT_LT(worstStep, steepest + 1.0e-4);
}

namespace
{
/** Converts signal(input frame) through the converter in blocks of `block` output frames,
    handing it what inputFramesFor asks for and keeping what it leaves. */
std::vector<float> convertThrough(RateConverter& r, const std::function<double(int64_t)>& signal, size_t frames,
                           int block = 512, const std::function<double(size_t)>& speedForBlock = nullptr)
{
    std::vector<float> out(frames), in;
    int64_t next = 0;
    for (size_t done = 0, b = 0; done < frames; ++b)
    {
        if (speedForBlock)
            r.setSpeed(speedForBlock(b));
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), frames - done));
        const int want = r.inputFramesFor(n, r.speed());
        in.resize(static_cast<size_t>(want));
        for (int k = 0; k < want; ++k)
            in[static_cast<size_t>(k)] = static_cast<float>(signal(next + k));
        int produced = 0;
        const int consumed = r.processInterleaved(in.data(), want, out.data() + done, n, &produced);
        EXPECT_EQ(produced, n);
        EXPECT_LE(consumed, want);
        next += consumed;
        done += static_cast<size_t>(n);
    }
    return out;
}

std::function<double(int64_t)> toneAt(double hz, double rate)
{
    return [=](int64_t k) { return 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate); };
}

/** Prepares r as the Live Mic monitor does: variable, for calls of up to a second. */
bool prepareVariable(RateConverter& r, int channels, double from, double to)
{
    return r.prepare(channels, from, to, 65536, true);
}

/** The output after the first `settle` frames. */
std::vector<float> settled(const std::vector<float>& x, size_t settle)
{
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(settle), x.end());
}
} // namespace

TEST(RateConverter, TonesKeepTheirLevelWithoutImagesOrDistortion)
{
    struct Case
    {
        double from, to, speed;
    };
    // The speed stands for a clock difference the Live Mic steering follows: the ring's
    // 48 kHz read at 44.1 and 48 kHz with the writer's clock 500 ppm either side, and
    // further out. The monitor works its host's rate out from the ratio of the two, and
    // 48000 / (48000 / 44100.0) is a hair below 44100: still the same conversion.
    for (const Case c : { Case { 48000, 44100, 1.0 }, Case { 44100, 48000, 1.0 }, Case { 48000, 44100, 1.0005 },
                          Case { 48000, 44100, 0.9995 }, Case { 48000, 48000 / (48000 / 44100.0), 1.0005 },
                          Case { 48000, 48000, 1.0005 }, Case { 48000, 48000, 0.9995 }, Case { 48000, 48000, 0.997 },
                          Case { 48000, 96000, 1.003 } })
    {
        double levelAt1k = 0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 19000.0, 20000.0 })
        {
            SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " Hz at speed " << c.speed << ", " << hz << " Hz");
            RateConverter r;
            ASSERT_TRUE(prepareVariable(r, 1, c.from, c.to));
            r.setSpeed(c.speed);
            r.prime(nullptr, r.primeFrames());
            const auto out = settled(convertThrough(r, toneAt(hz, c.from), 65536 + 8192), 8192);
            const double heard = hz * c.speed; // the output plays the input faster by the speed
            const auto f = qvtest::findTone(out, c.to, heard, 0.05);
            EXPECT_NEAR(f.hz, heard, 0.01);
            EXPECT_LE(qvtest::largestLineDb(out, c.to, heard, 20.0, c.to / 2.0), -100.0) << "image or alias";
            if (hz == 1000.0)
            {
                // The float input's own floor is near -140 dB.
                EXPECT_LE(f.residualDb, -130.0) << "THD+N";
                levelAt1k = f.amplitude;
            }
            else
                EXPECT_NEAR(qvtest::dB(f.amplitude / levelAt1k), 0.0, 0.1) << "level against 1 kHz";
        }
    }
}

TEST(RateConverter, TonesUpTo20kHzLeaveNoImageWhileTheSpeedMoves)
{
    // The steering sets a new speed every block, moving it slowly: here by 100 ppm at
    // 0.1 Hz (its bandwidth, and the most it strays from the clock ratio), along a ramp of
    // 60 ppm a second, and faster than it ever moves it. The pitch follows; the images of the phases the converter
    // interpolates between, and of the speed's steps from block to block, wander with it
    // and must stay below -100 dB.
    const double blockSeconds = 512.0 / 44100.0;
    struct Case
    {
        double to;
        const char* how;
        std::function<double(size_t)> speed;
    };
    const Case cases[] = {
        { 44100.0, "100 ppm at 0.1 Hz",
          [=](size_t b) { return 1.0 + 100.0e-6 * std::sin(2.0 * std::numbers::pi * 0.1 * blockSeconds * static_cast<double>(b)); } },
        { 48000.0, "100 ppm at 0.1 Hz",
          [=](size_t b) { return 1.0 - 100.0e-6 * std::sin(2.0 * std::numbers::pi * 0.1 * blockSeconds * static_cast<double>(b)); } },
        { 44100.0, "a ramp of 60 ppm/s", [=](size_t b) { return 1.0005 - 60.0e-6 * blockSeconds * static_cast<double>(b); } },
        { 48000.0, "a ramp of 60 ppm/s", [=](size_t b) { return 0.9995 + 60.0e-6 * blockSeconds * static_cast<double>(b); } },
        { 48000.0, "300 ppm at 0.25 Hz, faster than it ever moves",
          [=](size_t b) { return 1.0 + 300.0e-6 * std::sin(2.0 * std::numbers::pi * 0.25 * blockSeconds * static_cast<double>(b)); } },
    };
    for (const auto& c : cases)
        for (const double hz : { 15000.0, 19000.0, 20000.0 })
        {
            SCOPED_TRACE(testing::Message() << "48000 -> " << c.to << " Hz, " << c.how << ", " << hz << " Hz");
            RateConverter r;
            ASSERT_TRUE(prepareVariable(r, 1, 48000.0, c.to));
            r.prime(nullptr, r.primeFrames());
            const auto out = settled(convertThrough(r, toneAt(hz, 48000.0), 65536 + 8192, 512, c.speed), 8192);
            // The tone is within 10 Hz of its nominal pitch: 60 Hz either side is the tone's.
            // Well below the -100 dB a studio accepts: the interpolation between phases at
            // the input's own rate, with the speed followed in one step a block, leaves
            // -101 to -104 dB here; raised and ramped, the converter stays below -120 dB.
            EXPECT_LE(qvtest::largestLineDb(out, c.to, hz * c.speed(0), 20.0, c.to / 2.0), -115.0);
        }
}

TEST(RateConverter, ASweepFrom20HzTo20kHzLeavesNoSpurAboveMinus90dB)
{
    for (const auto& rates : { std::pair { 48000.0, 44100.0 }, std::pair { 44100.0, 48000.0 } })
    {
        // Plain copies: the lambdas below capture the source rate, and clang before 16
        // refuses a lambda that captures a structured binding.
        const double from = rates.first, to = rates.second;
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        // An exponential sweep over 20 s: slow enough that a window of 8192 output frames
        // holds a narrow band of it.
        const double seconds = 20.0, f0 = 20.0, f1 = 20000.0, k = std::log(f1 / f0);
        const auto phase = [&](double t) { return 2.0 * std::numbers::pi * f0 * seconds / k * (std::exp(t * k / seconds) - 1.0); };
        const auto at = [&](double t) { return f0 * std::exp(t * k / seconds); };
        RateConverter r;
        ASSERT_TRUE(prepareVariable(r, 1, from, to));
        r.prime(nullptr, r.primeFrames());
        const auto out = convertThrough(r, [&](int64_t n) { return 0.5 * std::sin(phase(static_cast<double>(n) / from)); },
                                 static_cast<size_t>(seconds * to));
        const size_t window = 8192;
        const double delay = r.latencyInputFrames() / from;
        double worst = -400.0, worstHz = 0.0;
        for (size_t start = 4 * window; start + window <= out.size(); start += window)
        {
            const std::vector<float> part(out.begin() + static_cast<std::ptrdiff_t>(start),
                                          out.begin() + static_cast<std::ptrdiff_t>(start + window));
            const auto m = qvtest::normalisedSpectrum(part, window);
            const double t0 = static_cast<double>(start) / to - delay, t1 = static_cast<double>(start + window) / to - delay;
            const double lo = at(t0) - 400.0, hi = at(t1) + 400.0;
            for (size_t b = 0; b < m.size(); ++b)
            {
                const double hz = static_cast<double>(b) * to / static_cast<double>(window);
                if (hz >= 20.0 && hz <= 20000.0 && (hz < lo || hz > hi) && 20.0 * std::log10(m[b] + 1e-300) > worst)
                {
                    worst = 20.0 * std::log10(m[b] + 1e-300);
                    worstHz = hz;
                }
            }
        }
        EXPECT_LE(worst, -90.0) << "at " << worstHz << " Hz";
    }
}

TEST(RateConverter, PrimingLinesTheOutputUpWithTheInputAndTheDelayIsAsReported)
{
    for (const double to : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(to);
        const double from = 48000.0, hz = 997.0;
        const auto signal = toneAt(hz, from);
        RateConverter r;
        ASSERT_TRUE(prepareVariable(r, 1, from, to));
        // History: the frames before frame 0 of the signal.
        std::vector<float> history(static_cast<size_t>(r.primeFrames()));
        for (size_t k = 0; k < history.size(); ++k)
            history[k] = static_cast<float>(signal(static_cast<int64_t>(k) - static_cast<int64_t>(history.size())));
        r.primeInterleaved(history.data(), static_cast<int>(history.size()));
        const auto out = convertThrough(r, signal, 8192);
        // Output frame k sounds input time k / to: the fitted phase is the input's at 0
        // (a sine: the cosine's phase less a quarter turn), within half an output frame.
        const auto f = qvtest::fitTone(out, hz, to);
        const double halfFrame = std::numbers::pi * hz / to;
        EXPECT_NEAR(std::remainder(f.phase + std::numbers::pi / 2.0, 2.0 * std::numbers::pi), 0.0, halfFrame);
        EXPECT_NEAR(f.amplitude, 0.5, 1e-3);

        // Once primed, the converter has taken the reported delay beyond what it has played.
        RateConverter s;
        ASSERT_TRUE(prepareVariable(s, 1, from, to));
        s.prime(nullptr, s.primeFrames());
        std::vector<float> in(48000, 0.1f), o(static_cast<size_t>(to));
        int produced = 0;
        const int consumed = s.processInterleaved(in.data(), 48000, o.data(), static_cast<int>(to) / 2, &produced);
        EXPECT_EQ(produced, static_cast<int>(to) / 2);
        EXPECT_NEAR(consumed - produced * from / to, s.latencyInputFrames(), 1.5);
        EXPECT_LE(s.latencyInputFrames(), 100.0) << "at most 2.1 ms at 48 kHz";
    }
}

TEST(RateConverter, SpeedStepsFromCallToCallMakeNoClick)
{
    // The fourth difference of a 1 kHz tone is tiny; a step in value or slope shows in it
    // at once. Steps of the speed as large as the steering ever makes, every block.
    const auto fourth = [](const std::vector<float>& x) { return qvtest::largestFourthDifference(x); };
    RateConverter steady, stepped;
    ASSERT_TRUE(prepareVariable(steady, 1, 48000.0, 44100.0));
    ASSERT_TRUE(prepareVariable(stepped, 1, 48000.0, 44100.0));
    steady.prime(nullptr, steady.primeFrames());
    stepped.prime(nullptr, stepped.primeFrames());
    const auto calm = settled(convertThrough(steady, toneAt(1000.0, 48000.0), 44100), 4096);
    const double speeds[] = { 1.0, 1.01, 0.99, 1.0, 1.005, 0.995 };
    const auto moved = settled(convertThrough(stepped, toneAt(1000.0, 48000.0), 44100, 256, [&](size_t b) { return speeds[b % 6]; }), 4096);
    EXPECT_LT(fourth(moved), 1.2 * fourth(calm));
    EXPECT_GT(fourth(calm), 0.0);
}

TEST(RateConverter, RefusesRatiosAndChannelCountsItCannotServe)
{
    RateConverter r;
    for (const double ratio : { 0.0, -1.0, 1.0 / 17.0, 17.0, std::nan(""), double(INFINITY) })
        EXPECT_FALSE(prepareVariable(r, 1, 48000.0, 48000.0 * ratio)) << ratio;
    EXPECT_FALSE(prepareVariable(r, 0, 48000.0, 48000.0));
    EXPECT_FALSE(prepareVariable(r, 65, 48000.0, 48000.0));
    EXPECT_FALSE(r.isPrepared());
    float in[16] = {}, out[16] = {};
    int produced = -1;
    EXPECT_EQ(r.processInterleaved(in, 16, out, 16, &produced), 0);
    EXPECT_EQ(produced, 0);
    EXPECT_TRUE(prepareVariable(r, 2, 48000.0, 96000.0));
    r.setSpeed(std::nan(""));
    EXPECT_EQ(r.speed(), 1.0);
    r.setSpeed(3.0);
    EXPECT_EQ(r.speed(), RateConverter::maximumSpeed);
}

TEST(RateConverter, TheSteeredOutputIsTheSameHoweverTheCallsCutIt)
{
    // A host's calls come in any size, split anywhere: one-frame calls, odd ones, long ones.
    // At a steady speed the steered converter makes the very samples it makes in 512-frame
    // calls, at every output rate (at four times the input's rate its output is raised twice
    // by a halfband filter, whose pairs of frames a call may cut in half). A new speed ramps
    // across the call after it is set: both take that call alike.
    for (const double to : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const double speed : { 1.0, 1.0004 })
        {
            SCOPED_TRACE(testing::Message() << "48 kHz -> " << to << " Hz at speed " << speed);
            RateConverter plain, cut;
            ASSERT_TRUE(prepareVariable(plain, 1, 48000.0, to));
            ASSERT_TRUE(prepareVariable(cut, 1, 48000.0, to));
            for (auto* r : { &plain, &cut })
            {
                r->prime(nullptr, r->primeFrames());
                r->setSpeed(speed);
            }
            const size_t frames = static_cast<size_t>(to / 2.0);
            const auto expected = convertThrough(plain, toneAt(997.0, 48000.0), frames);
            std::vector<float> out(frames), in;
            std::mt19937 random(54);
            int64_t next = 0;
            for (size_t done = 0; done < frames;)
            {
                if (done == 0)
                {
                    const int want = cut.inputFramesFor(512, speed);
                    in.resize(static_cast<size_t>(want));
                    for (int k = 0; k < want; ++k)
                        in[static_cast<size_t>(k)] = static_cast<float>(toneAt(997.0, 48000.0)(k));
                    int produced = 0;
                    next += cut.processInterleaved(in.data(), want, out.data(), 512, &produced);
                    ASSERT_EQ(produced, 512);
                    done = 512;
                    continue;
                }
                const int pick = std::uniform_int_distribution<int>(0, 3)(random);
                const int size = pick == 0 ? 1 : pick == 1 ? std::uniform_int_distribution<int>(1, 9)(random)
                                                           : std::uniform_int_distribution<int>(1, 4096)(random);
                const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), frames - done));
                const int want = cut.inputFramesFor(n, speed);
                in.resize(static_cast<size_t>(want));
                for (int k = 0; k < want; ++k)
                    in[static_cast<size_t>(k)] = static_cast<float>(toneAt(997.0, 48000.0)(next + k));
                int produced = 0;
                next += cut.processInterleaved(in.data(), want, out.data() + done, n, &produced);
                ASSERT_EQ(produced, n);
                done += static_cast<size_t>(n);
            }
            double worst = 0.0;
            for (size_t k = 0; k < frames; ++k)
                worst = std::max(worst, static_cast<double>(std::abs(out[k] - expected[k])));
            EXPECT_LT(worst, 1.0e-6);
        }
}
