#pragma once

#include "editor/requests/LiveMicRouteText.h"
#include "editor/theme/QuorvinTheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <utility>

namespace LiveMicIPC
{
struct SharedData;
}

class LiveMicTab;

/** The level meter's ballistics, stepped once per 33 ms tick: a peak that rises at once
    and falls by 8 % of the distance per tick, an RMS that falls by 10 %, a peak-hold
    marker that holds for 60 ticks, and a clip indicator that holds for 90. */
struct LiveMicMeters
{
    float displayPeakDb = -100.0f;
    float displayRmsDb = -100.0f;
    float peakHoldDb = -100.0f;
    int32_t peakHoldTicks = 0;
    bool clipping = false;
    int32_t clipHoldTicks = 0;

    void tick(float peakDb, float rmsDb);

    /** Back to the floor; the hold counters keep their values. */
    void reset();
};

/** The live card of the Live Mic page: state pill, route line, waveform well, level bar
    and statistics tiles. The texts and colours are exposed so they can be checked without
    pixels. */
namespace LiveMicMonitorDisplay
{
/** How a value or word is coloured: one of the palette's fields. */
enum class Tone
{
    Text,
    TextTertiary,
    Success,
    Warning,
    Danger
};

juce::Colour colourOf(Tone tone, const QuorvinTheme::Palette& palette);

/** "-" below 1 Hz, "48 kHz", "44.1 kHz". */
juce::String rateLabel(int32_t sampleRate);

/** The card header's subtitle for the page as it stands. */
juce::String routeLine(const LiveMicTab& page);

struct Word
{
    juce::String text;
    Tone tone;
};

/** "Clipping", "Hot", "Healthy" or "Silent" for the meters. */
Word levelWord(const LiveMicMeters& meters);

/** The level text at the right of the level row: "-" outside Live. */
Word levelText(const LiveMicTab& page);

struct Tile
{
    juce::String label;
    juce::String value;
    juce::String unit;
    Tone tone;
};

/** The four statistics tiles, left to right. */
std::array<Tile, 4> tiles(const LiveMicTab& page);

Tone pillTone(int32_t pageState);

/** The waveform well's title and message outside Live. */
std::pair<juce::String, juce::String> wellMessage(const LiveMicTab& page);

/** Paints the live card of the page (after the card backgrounds). */
void paint(juce::Graphics& g, const LiveMicTab& page);
} // namespace LiveMicMonitorDisplay
