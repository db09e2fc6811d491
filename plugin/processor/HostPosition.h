#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

/** The host's position of a call moved on to a later frame of that call, as the host would
    report it for a call that started there: the sample and second counts, the host time,
    and with a tempo the musical position, its last bar start (and the bar count) by the
    time signature. Loop points, play state and the rest stay as they are. Any thread; no
    allocation. */
namespace HostPosition
{
juce::AudioPlayHead::PositionInfo movedOn(const juce::AudioPlayHead::PositionInfo& position, int64_t frames,
                                          double sampleRate) noexcept;
} // namespace HostPosition
