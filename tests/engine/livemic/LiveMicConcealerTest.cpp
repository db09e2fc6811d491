#include "livemic/LiveMicConcealer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace
{
constexpr size_t kPacket = 480; // 10 ms

std::vector<float> sine(double hz, float amplitude, size_t from, size_t n)
{
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = amplitude
                 * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(from + i) / 48000.0));
    return out;
}

/** The loudest the signal gets above 6 kHz: a 255-tap windowed-sinc high-pass (Blackman,
    cut-off 6 kHz, below -70 dB under 5 kHz). A tone below 1 kHz gives nothing there; a
    step or a kink does: a click. */
float highestAbove6k(const std::vector<float>& x)
{
    constexpr int half = 127;
    static const std::vector<double> taps = [] {
        std::vector<double> h(2 * half + 1);
        const double fc = 5500.0 / 48000.0; // the window's transition is centred below 6 kHz
        for (int n = -half; n <= half; ++n)
        {
            const double lowpass = n == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * n) / (std::numbers::pi * n);
            const double t = static_cast<double>(n + half) / (2 * half);
            const double w = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * t) + 0.08 * std::cos(4 * std::numbers::pi * t);
            h[static_cast<size_t>(n + half)] = (n == 0 ? 1.0 : 0.0) - lowpass * w;
        }
        return h;
    }();
    double worst = 0.0;
    for (size_t i = taps.size(); i < x.size(); ++i)
    {
        double y = 0.0;
        for (size_t k = 0; k < taps.size(); ++k)
            y += taps[k] * x[i - k];
        worst = std::max(worst, std::fabs(y));
    }
    return static_cast<float>(worst);
}

/** Packets of a tone through the concealer, with the packets in `lost` concealed. With an
    onset, the tone starts at that packet, rising over it with a raised-cosine edge. */
std::vector<float> stream(double hz, size_t packets, const std::vector<size_t>& lost, size_t onset = 0)
{
    LiveMicConcealer c;
    std::vector<float> out;
    for (size_t p = 0; p < packets; ++p)
    {
        if (std::find(lost.begin(), lost.end(), p) != lost.end())
        {
            c.conceal(kPacket, out, p * 10'000'000);
            continue;
        }
        auto packet = sine(hz, 0.5f, p * kPacket, kPacket);
        for (size_t i = 0; i < kPacket && onset > 0; ++i)
            packet[i] *= p < onset ? 0.0f
                                   : (p > onset ? 1.0f
                                                : static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * i / kPacket)));
        c.released(packet);
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}
} // namespace

TEST(LiveMicConcealer, LossesLeaveNoHoleAndNoEdge)
{
    struct Case
    {
        const char* name;
        double hz;
        std::vector<size_t> lost;
        size_t onset = 0;
    };
    const std::vector<Case> cases = {
        { "one packet", 440.0, { 10 } },
        { "two in a row", 440.0, { 10, 11 } },
        { "eight in a row (faded out)", 440.0, { 10, 11, 12, 13, 14, 15, 16, 17 } },
        { "two apart", 440.0, { 10, 12 } },
        { "low voice", 110.0, { 10 } },
        { "high tone", 1000.0, { 10, 11 } },
        // The period repeated right after an onset grows within itself: it must not step
        // each time the repetition wraps around.
        { "just after an onset", 440.0, { 10 }, 9 },
        { "just after an onset, 300 Hz", 300.0, { 10 }, 9 },
        { "just after an onset, 550 Hz", 550.0, { 10 }, 9 },
        { "just after an onset, 660 Hz", 660.0, { 10 }, 9 },
        { "two just after an onset", 440.0, { 10, 11 }, 9 },
    };
    for (const auto& c : cases)
    {
        const auto out = stream(c.hz, 30, c.lost, c.onset);
        const auto clean = stream(c.hz, 30, {}, c.onset);
        // Nothing above 6 kHz over -40 dBFS, where the tone itself has nothing.
        EXPECT_LT(highestAbove6k(clean), 1e-3f) << c.name;
        EXPECT_LT(highestAbove6k(out), 0.01f) << c.name;
        // No hole of hard silence within the first 20 ms of a loss.
        const size_t first = c.lost.front() * kPacket;
        float quietest = 1.0f;
        for (size_t i = first; i + 48 <= first + std::min<size_t>(960, c.lost.size() * kPacket); i += 48)
        {
            float peak = 0.0f;
            for (size_t k = i; k < i + static_cast<size_t>(48000.0 / c.hz) + 1 && k < out.size(); ++k)
                peak = std::max(peak, std::fabs(out[k]));
            quietest = std::min(quietest, peak);
        }
        EXPECT_GT(quietest, 0.4f) << c.name;
    }
}

TEST(LiveMicConcealer, ContinuesAPeriodicSignalCloselyAndFadesOutOnALongLoss)
{
    LiveMicConcealer c;
    for (size_t p = 0; p < 10; ++p)
    {
        auto packet = sine(200.0, 0.5f, p * kPacket, kPacket);
        c.released(packet);
    }
    std::vector<float> out;
    c.conceal(5760, out, 100'000'000); // 120 ms
    EXPECT_EQ(0u, c.period() % 240) << c.period();
    const auto truth = sine(200.0, 0.5f, 10 * kPacket, 960);
    float worst = 0.0f;
    for (size_t i = 0; i < 960; ++i)
        worst = std::max(worst, std::fabs(out[i] - truth[i]));
    EXPECT_LT(worst, 0.02f);
    // Full level for 20 ms, fading to 60 ms, silent after.
    auto peak = [&](size_t from, size_t to) {
        float m = 0.0f;
        for (size_t i = from; i < to; ++i)
            m = std::max(m, std::fabs(out[i]));
        return m;
    };
    EXPECT_GT(peak(0, 960), 0.49f);
    EXPECT_GT(peak(960, 1440), peak(2400, 2880));
    EXPECT_GT(peak(2400, 2880), 0.0f);
    EXPECT_EQ(0.0f, peak(2880, 5760));
    EXPECT_TRUE(c.fadedOut());
    EXPECT_EQ(5760u, c.concealedFrames());
}

TEST(LiveMicConcealer, RealAudioAfterALossIsCrossFadedThenUntouched)
{
    LiveMicConcealer c;
    for (size_t p = 0; p < 10; ++p)
    {
        auto packet = sine(300.0, 0.5f, p * kPacket, kPacket);
        c.released(packet);
    }
    std::vector<float> concealed;
    c.conceal(kPacket, concealed, 100'000'000);
    // The next packet arrives with a phase the continuation does not have (its sender's
    // clock jumped): the join is still smooth and the rest of the packet is the packet.
    const auto original = sine(300.0, 0.5f, 11 * kPacket + 37, kPacket);
    auto packet = original;
    c.released(packet);
    EXPECT_EQ(0u, c.concealedFrames());
    std::vector<float> joined(concealed.begin(), concealed.end());
    joined.insert(joined.end(), packet.begin(), packet.end());
    EXPECT_LT(highestAbove6k(joined), 0.01f);
    for (size_t i = LiveMicConcealer::kCrossFadeFrames; i < kPacket; ++i)
        ASSERT_EQ(original[i], packet[i]) << i;
    // Without a loss nothing is changed.
    auto next = sine(300.0, 0.5f, 12 * kPacket + 37, kPacket);
    const auto expected = next;
    c.released(next);
    EXPECT_EQ(expected, next);
}

TEST(LiveMicConcealer, SilenceAndUnrulyFloatsConcealAsSilenceOrWithinRange)
{
    LiveMicConcealer c;
    std::vector<float> out;
    c.conceal(kPacket, out, 0);
    EXPECT_EQ(std::vector<float>(kPacket, 0.0f), out) << "nothing heard yet: silence";

    std::vector<float> wild(kPacket, 0.0f);
    for (size_t i = 0; i < kPacket; ++i)
        wild[i] = i % 3 == 0 ? NAN : (i % 3 == 1 ? INFINITY : -7.0f);
    c.released(wild);
    out.clear();
    c.conceal(3 * kPacket, out, 20'000'000);
    for (float s : out)
        ASSERT_TRUE(std::isfinite(s) && s >= -1.0f && s <= 1.0f) << s;
}

TEST(LiveMicConcealer, PeriodSearchesAreBoundedPerAudioAndPerTime)
{
    struct Case
    {
        const char* name;
        size_t packet;       // frames of each packet, and of each loss after it
        uint64_t everyNs;    // a packet and a loss this often
        int rounds;
        uint64_t mostSearches;
    };
    const std::vector<Case> cases = {
        // 1 s of 1-frame packets at 5000 a second, every other one lost: 10000 frames of
        // audio make at most 10 searches after the first.
        { "tiny packets, many losses", 1, 200'000, 5000, 11 },
        // Whole packets far faster than real time: 0.1 s of time allows 5 after the first.
        { "a flood of whole packets", 960, 200'000, 500, 6 },
        // A phone's stream losing every third packet: a search for each loss.
        { "a phone losing every third packet", 960, 20'000'000, 150, 50 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LiveMicConcealer concealer;
        std::vector<float> out;
        size_t at = 0;
        for (int i = 0; i < c.rounds; ++i)
        {
            auto packet = sine(220.0, 0.5f, at, c.packet);
            at += 2 * c.packet;
            concealer.released(packet);
            out.clear();
            if (c.packet > 1 && i % 3 != 2 && c.everyNs >= 20'000'000)
                continue; // the phone: two packets arrive, the third is lost
            concealer.conceal(c.packet, out, 1'000'000'000 + static_cast<uint64_t>(i) * c.everyNs);
        }
        EXPECT_LE(concealer.searches(), c.mostSearches);
        EXPECT_GE(concealer.searches(), c.everyNs >= 20'000'000 ? c.mostSearches / 3 : 1u);
    }
}
