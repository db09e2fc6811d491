// The band-limited converter on its own: tones and a sweep between 48 and 44.1 kHz against
// the images, distortion and droop a studio accepts, the alignment priming gives, the delay
// it reports, and no click when the speed steps from one call to the next.

#include "core/VariableRateResampler.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace
{
/** Converts signal(input frame) through the converter in blocks of `block` output frames,
    handing it what inputFramesFor asks for and keeping what it leaves. */
std::vector<float> convertThrough(VariableRateResampler& r, const std::function<double(int64_t)>& signal, size_t frames,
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
        const auto result = r.process(in.data(), want, out.data() + done, n);
        EXPECT_EQ(result.produced, n);
        EXPECT_LE(result.consumed, want);
        next += result.consumed;
        done += static_cast<size_t>(n);
    }
    return out;
}

std::function<double(int64_t)> toneAt(double hz, double rate)
{
    return [=](int64_t k) { return 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate); };
}

/** The output after the first `settle` frames. */
std::vector<float> settled(const std::vector<float>& x, size_t settle)
{
    return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(settle), x.end());
}
} // namespace

TEST(RateConversion, TonesKeepTheirLevelWithoutImagesOrDistortion)
{
    struct Case
    {
        double from, to, speed;
    };
    // The speed stands for a clock difference the Live Mic steering follows.
    for (const Case c : { Case { 48000, 44100, 1.0 }, Case { 44100, 48000, 1.0 }, Case { 48000, 44100, 1.0005 },
                          Case { 48000, 48000, 0.997 }, Case { 48000, 96000, 1.003 } })
    {
        double levelAt1k = 0;
        for (const double hz : { 1000.0, 10000.0, 18000.0 })
        {
            SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " Hz at speed " << c.speed << ", " << hz << " Hz");
            VariableRateResampler r;
            ASSERT_TRUE(r.prepare(1, c.to / c.from));
            r.setSpeed(c.speed);
            r.prime(nullptr, r.primeFrames());
            const auto out = settled(convertThrough(r, toneAt(hz, c.from), 65536 + 8192), 8192);
            const double heard = hz * c.speed; // the output plays the input faster by the speed
            const auto f = qvtest::tone::fit(out, c.to, heard, 0.05);
            EXPECT_NEAR(f.hz, heard, 0.01);
            EXPECT_LE(qvtest::tone::largestSpurDb(out, c.to, heard, 20.0, c.to / 2.0), -100.0);
            if (hz == 1000.0)
            {
                EXPECT_LE(f.residualDb, -100.0) << "THD+N";
                levelAt1k = f.amplitude;
            }
            else
                EXPECT_NEAR(qvtest::tone::db(f.amplitude / levelAt1k), 0.0, 0.1) << "level against 1 kHz";
        }
    }
}

TEST(RateConversion, ASweepFrom20HzTo20kHzLeavesNoSpurAboveMinus90dB)
{
    for (const auto& [from, to] : { std::pair { 48000.0, 44100.0 }, std::pair { 44100.0, 48000.0 } })
    {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        // An exponential sweep over 20 s: slow enough that a window of 8192 output frames
        // holds a narrow band of it.
        const double seconds = 20.0, f0 = 20.0, f1 = 20000.0, k = std::log(f1 / f0);
        const auto phase = [&](double t) { return 2.0 * std::numbers::pi * f0 * seconds / k * (std::exp(t * k / seconds) - 1.0); };
        const auto at = [&](double t) { return f0 * std::exp(t * k / seconds); };
        VariableRateResampler r;
        ASSERT_TRUE(r.prepare(1, to / from));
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
            const auto m = qvtest::tone::spectrum(part, window);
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

TEST(RateConversion, PrimingLinesTheOutputUpWithTheInputAndTheDelayIsAsReported)
{
    for (const double to : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(to);
        const double from = 48000.0, hz = 997.0;
        const auto signal = toneAt(hz, from);
        VariableRateResampler r;
        ASSERT_TRUE(r.prepare(1, to / from));
        // History: the frames before frame 0 of the signal.
        std::vector<float> history(static_cast<size_t>(r.primeFrames()));
        for (size_t k = 0; k < history.size(); ++k)
            history[k] = static_cast<float>(signal(static_cast<int64_t>(k) - static_cast<int64_t>(history.size())));
        r.prime(history.data(), static_cast<int>(history.size()));
        const auto out = convertThrough(r, signal, 8192);
        // Output frame k sounds input time k / to: the fitted phase is the input's at 0,
        // within half an output frame.
        const auto f = qvtest::tone::fitAt(out, to, hz);
        const double halfFrame = std::numbers::pi * hz / to;
        EXPECT_NEAR(std::remainder(f.phase, 2.0 * std::numbers::pi), 0.0, halfFrame);
        EXPECT_NEAR(f.amplitude, 0.5, 1e-3);

        // Once primed, the converter has taken the reported delay beyond what it has played.
        VariableRateResampler s;
        ASSERT_TRUE(s.prepare(1, to / from));
        s.prime(nullptr, s.primeFrames());
        std::vector<float> in(48000, 0.1f), o(static_cast<size_t>(to));
        const auto res = s.process(in.data(), 48000, o.data(), static_cast<int>(to) / 2);
        EXPECT_EQ(res.produced, static_cast<int>(to) / 2);
        EXPECT_NEAR(res.consumed - res.produced * from / to, s.latencyInputFrames(), 1.5);
        EXPECT_LE(s.latencyInputFrames(), 48.0) << "at most 1 ms at 48 kHz";
    }
}

TEST(RateConversion, SpeedStepsFromCallToCallMakeNoClick)
{
    // The fourth difference of a 1 kHz tone is tiny; a step in value or slope shows in it
    // at once. Steps of the speed as large as the steering ever makes, every block.
    const auto fourth = [](const std::vector<float>& x) {
        double worst = 0;
        for (size_t k = 4; k < x.size(); ++k)
            worst = std::max(worst, std::abs(x[k] - 4.0 * x[k - 1] + 6.0 * x[k - 2] - 4.0 * x[k - 3] + x[k - 4]));
        return worst;
    };
    VariableRateResampler steady, stepped;
    ASSERT_TRUE(steady.prepare(1, 44100.0 / 48000.0));
    ASSERT_TRUE(stepped.prepare(1, 44100.0 / 48000.0));
    steady.prime(nullptr, steady.primeFrames());
    stepped.prime(nullptr, stepped.primeFrames());
    const auto calm = settled(convertThrough(steady, toneAt(1000.0, 48000.0), 44100), 4096);
    const double speeds[] = { 1.0, 1.01, 0.99, 1.0, 1.005, 0.995 };
    const auto moved = settled(convertThrough(stepped, toneAt(1000.0, 48000.0), 44100, 256, [&](size_t b) { return speeds[b % 6]; }), 4096);
    EXPECT_LT(fourth(moved), 1.2 * fourth(calm));
    EXPECT_GT(fourth(calm), 0.0);
}

TEST(RateConversion, RefusesRatiosAndChannelCountsItCannotServe)
{
    VariableRateResampler r;
    for (const double ratio : { 0.0, -1.0, 1.0 / 17.0, 17.0, std::nan(""), double(INFINITY) })
        EXPECT_FALSE(r.prepare(1, ratio)) << ratio;
    EXPECT_FALSE(r.prepare(0, 1.0));
    EXPECT_FALSE(r.prepare(65, 1.0));
    EXPECT_FALSE(r.isPrepared());
    float in[16] = {}, out[16] = {};
    const auto res = r.process(in, 16, out, 16);
    EXPECT_EQ(res.consumed, 0);
    EXPECT_EQ(res.produced, 0);
    EXPECT_TRUE(r.prepare(2, 2.0));
    r.setSpeed(std::nan(""));
    EXPECT_EQ(r.speed(), 1.0);
    r.setSpeed(3.0);
    EXPECT_EQ(r.speed(), VariableRateResampler::maximumSpeed);
}
