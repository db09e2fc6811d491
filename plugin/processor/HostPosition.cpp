/*
 * Shifts a copy of the host's report field by field, from sample count to bar count, and returns
 * early once a value the remaining fields depend on is unusable, so a field the host left out
 * stays out.
 */
#include "processor/HostPosition.h"

#include <cmath>

namespace HostPosition
{
juce::AudioPlayHead::PositionInfo movedOn(const juce::AudioPlayHead::PositionInfo& position, int64_t frames,
                                          double sampleRate) noexcept
{
    auto moved = position;
    if (frames == 0)
        return moved;
    if (const auto samples = position.getTimeInSamples())
        moved.setTimeInSamples(*samples + frames);
    // The sample count needs no rate and has already moved; everything below is derived from
    // seconds.
    if (! (std::isfinite(sampleRate) && sampleRate > 0.0))
        return moved;
    const double seconds = static_cast<double>(frames) / sampleRate;
    if (const auto time = position.getTimeInSeconds())
        moved.setTimeInSeconds(*time + seconds);
    if (const auto host = position.getHostTimeNs())
        moved.setHostTimeNs(*host + static_cast<uint64_t>(std::llround(seconds * 1.0e9)));
    const auto bpm = position.getBpm();
    const auto ppq = position.getPpqPosition();
    if (! bpm || ! ppq || ! std::isfinite(*bpm) || *bpm <= 0.0)
        return moved;
    // At 48000 Hz and 120 bpm, 24000 frames are 0.5 s, which adds 1 quarter note.
    const double now = *ppq + seconds * *bpm / 60.0;
    moved.setPpqPosition(now);
    const auto signature = position.getTimeSignature();
    const auto barStart = position.getPpqPositionOfLastBarStart();
    if (signature && barStart && signature->numerator > 0 && signature->denominator > 0)
    {
        // Bar length in quarter notes: 6/8 gives 3.
        const double bar = 4.0 * signature->numerator / signature->denominator;
        const double bars = std::floor((now - *barStart) / bar);
        // Zero means still in the same bar. In 4/4, a bar start of 8 and a position of 17 give 2
        // bars, so the start becomes 16.
        if (std::isfinite(bars) && bars > 0.0)
        {
            moved.setPpqPositionOfLastBarStart(*barStart + bars * bar);
            if (const auto count = position.getBarCount())
                moved.setBarCount(*count + static_cast<int64_t>(bars));
        }
    }
    return moved;
}
} // namespace HostPosition
