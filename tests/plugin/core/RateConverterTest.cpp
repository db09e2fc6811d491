// The band-limited rate converter on its own: output frame k sounds at input time
// k x in/out once primed, at every rate pair the plug-in meets; a conversion started in
// the middle of a signal, primed with the frames before, gives the very samples a
// conversion from the start gives there; the variable converter follows a ratio that
// changes block by block without a click; nothing allocates or locks after prepare().

#include "core/RateConverter.h"
#include "RealtimeProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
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
        r.setRatioFactor(b % 2 == 0 ? 1.005 : 0.995);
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
