#pragma once

#include <atomic>
#include <cmath>
#include <limits>

/** The Live Mic monitor gain as one stored value: the dB figure the user sees, written by
    the host's state restore and by the editor, from which the audio thread derives the
    linear factor it applies. One store cannot leave the two figures disagreeing, whichever
    threads write.

    Until the first store the gain reads -12 dB and applies exactly 0.25 (not 10^(-12/20)). */
class LiveMicGain
{
public:
    static constexpr float defaultDb = -12.0f;
    static constexpr float defaultLinear = 0.25f;

    /** Stores the gain in dB; a value that is not finite counts as -12 dB. */
    void store(float db) noexcept { stored.store(std::isfinite(db) ? db : defaultDb, std::memory_order_release); }

    /** The gain in dB as stored (-12 before the first store). */
    float load() const noexcept
    {
        const float db = stored.load(std::memory_order_acquire);
        return std::isnan(db) ? defaultDb : db;
    }

    /** The linear factor for the stored gain: 10^(dB / 20), 0 at or below -100 dB. */
    float linear() const noexcept { return linearFor(stored.load(std::memory_order_acquire)); }

    /** The factor for a stored figure, NaN standing for "never stored". */
    static float linearFor(float db) noexcept
    {
        if (std::isnan(db))
            return defaultLinear;
        return db <= -100.0f ? 0.0f : std::pow(10.0f, db / 20.0f);
    }

    /** The raw stored figure (NaN before the first store), for a reader that caches linearFor. */
    float raw() const noexcept { return stored.load(std::memory_order_acquire); }

private:
    std::atomic<float> stored { std::numeric_limits<float>::quiet_NaN() };
};
