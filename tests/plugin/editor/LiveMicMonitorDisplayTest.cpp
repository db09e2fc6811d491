// The Live Mic level meter's ballistics and the live card's words: route labels, rate
// labels and level words.

#include "editor/LiveMicMonitorDisplay.h"

#include <gtest/gtest.h>

using LiveMicMonitorDisplay::Tone;

// A louder reading replaces the shown level at once, while a quieter one is only blended in, so
// short peaks stay readable. The peak moves 8 percent of the way down per tick and the RMS 10
// percent.
TEST(LiveMicMeters, PeakRisesAtOnceAndFallsByEightPercentPerTick)
{
    LiveMicMeters m;
    m.tick(-40.0f, -50.0f);
    EXPECT_FLOAT_EQ(m.displayPeakDb, -40.0f);
    m.tick(-3.0f, -10.0f);
    EXPECT_FLOAT_EQ(m.displayPeakDb, -3.0f);
    EXPECT_FLOAT_EQ(m.displayRmsDb, -10.0f);
    m.tick(-40.0f, -50.0f);
    // From -3 dB towards -40 dB the gap is 37, so the peak lands at -5.96 dB. The RMS goes from
    // -10 to -14 dB.
    EXPECT_FLOAT_EQ(m.displayPeakDb, -3.0f - 0.08f * 37.0f);
    EXPECT_FLOAT_EQ(m.displayRmsDb, -10.0f - 0.1f * 40.0f);
}

TEST(LiveMicMeters, PeakHoldsForSixtyTicksThenFalls)
{
    LiveMicMeters m;
    m.tick(-10.0f, -20.0f);
    EXPECT_FLOAT_EQ(m.peakHoldDb, -10.0f);
    EXPECT_EQ(m.peakHoldTicks, 60);
    // The first tick loaded the counter with 60, so these 59 ticks bring it down to 1 with the
    // held peak untouched.
    for (int i = 1; i < 60; ++i)
    {
        m.tick(-100.0f, -100.0f);
        ASSERT_FLOAT_EQ(m.peakHoldDb, -10.0f) << i;
    }
    // Worked out before the tick overwrites displayPeakDb. The held peak falls towards this
    // smoothed level, not towards the raw -100 dB input.
    const float display = 0.08f * -100.0f + 0.92f * m.displayPeakDb;
    m.tick(-100.0f, -100.0f);
    // The tick that brings the counter to 0 already lets the held peak fall by 5 percent of the
    // gap. The next one takes the counter to -1.
    EXPECT_EQ(m.peakHoldTicks, 0);
    EXPECT_FLOAT_EQ(m.peakHoldDb, 0.05f * display + 0.95f * -10.0f);
    m.tick(-100.0f, -100.0f);
    EXPECT_EQ(m.peakHoldTicks, -1);
}

TEST(LiveMicMeters, ClipIndicatorHoldsForNinetyTicks)
{
    LiveMicMeters m;
    m.tick(-0.2f, -3.0f);
    EXPECT_TRUE(m.clipping);
    EXPECT_EQ(LiveMicMonitorDisplay::levelWord(m).text, "Clipping");
    // Drop far below at once: the smoothed peak leaves the clip zone on the next tick.
    for (int i = 1; i < 90; ++i)
    {
        m.tick(-100.0f, -100.0f);
        ASSERT_TRUE(m.clipping) << i;
    }
    // The 90th tick after the clip both empties the counter and clears the flag.
    m.tick(-100.0f, -100.0f);
    EXPECT_FALSE(m.clipping);
    EXPECT_EQ(m.clipHoldTicks, 0);
}

// A reset puts the levels back to -100 dB and clears the clip flag, but both counters keep the
// values the last tick loaded.
TEST(LiveMicMeters, ResetKeepsTheHoldCounters)
{
    LiveMicMeters m;
    m.tick(0.0f, -1.0f);
    m.reset();
    EXPECT_FLOAT_EQ(m.displayPeakDb, -100.0f);
    EXPECT_FLOAT_EQ(m.displayRmsDb, -100.0f);
    EXPECT_FLOAT_EQ(m.peakHoldDb, -100.0f);
    EXPECT_FALSE(m.clipping);
    EXPECT_EQ(m.peakHoldTicks, 60);
    EXPECT_EQ(m.clipHoldTicks, 90);
}

TEST(LiveMicMonitorDisplay, LevelWords)
{
    struct Case
    {
        float peak, rms;
        bool clipping;
        const char* word;
        Tone tone;
    };
    // The rows pin the limits: a peak of exactly -6 dB is still Healthy, an RMS of exactly -60 dB
    // is already Silent, and the clip flag wins even at low levels.
    const Case cases[] = {
        { -5.0f, -20.0f, false, "Hot", Tone::Warning },       { -10.0f, -59.9f, false, "Healthy", Tone::Success },
        { -10.0f, -60.0f, false, "Silent", Tone::TextTertiary }, { -30.0f, -40.0f, true, "Clipping", Tone::Danger },
        { -6.0f, -20.0f, false, "Healthy", Tone::Success },
    };
    for (const auto& c : cases)
    {
        LiveMicMeters m;
        m.displayPeakDb = c.peak;
        m.displayRmsDb = c.rms;
        m.clipping = c.clipping;
        const auto word = LiveMicMonitorDisplay::levelWord(m);
        EXPECT_EQ(word.text, c.word) << c.peak << " " << c.rms;
        EXPECT_EQ(word.tone, c.tone) << c.peak << " " << c.rms;
    }
}

TEST(LiveMicMonitorDisplay, RouteAndRateLabels)
{
    // Matching ignores case, a name holding both usb and hotspot counts as USB, and an
    // unrecognised route is shown unchanged.
    const std::pair<const char*, const char*> routes[] = {
        { "", "No route yet" },          { "Unknown", "No route yet" }, { "usb_tether", "USB tether" },
        { "USB", "USB tether" },         { "hotspot", "Hotspot" },      { "wifi_lan", "Wi-Fi" },
        { "lan", "Wi-Fi" },              { "WIFI", "Wi-Fi" },           { "Ethernet", "Ethernet" },
        { "remote_p2p", "remote_p2p" },  { "usb_hotspot", "USB tether" },
    };
    for (const auto& [route, label] : routes)
        EXPECT_EQ(LiveMicMonitorDisplay::routeLabel(route), label) << route;

    const std::pair<int, const char*> rates[] = { { 0, "-" }, { -5, "-" }, { 48000, "48 kHz" }, { 44100, "44.1 kHz" }, { 96000, "96 kHz" } };
    for (const auto& [rate, label] : rates)
        EXPECT_EQ(LiveMicMonitorDisplay::rateLabel(rate), label) << rate;
}
