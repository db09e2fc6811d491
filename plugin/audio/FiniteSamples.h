#pragma once

#include <cstdint>
#include <cstring>

/** Keeps samples that came from outside (the Live Mic ring, a take's file, a mix of them)
    from carrying NaN or infinity into the host: one NaN poisons every bus it is summed
    into. No allocation, no lock; the scan is written so that the compiler turns its inner
    loop into vector code. */
namespace FiniteSamples
{
/** True unless the float is NaN or infinite (its exponent bits all set). */
inline bool isFinite(float value) noexcept
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7f800000u) != 0x7f800000u;
}

/** True when every one of the n samples is finite. */
inline bool allFinite(const float* samples, int n) noexcept
{
    constexpr int chunk = 16; // a fixed inner count the vectoriser takes whole
    int i = 0;
    for (; i + chunk <= n; i += chunk)
    {
        uint32_t bad = 0;
        for (int k = 0; k < chunk; ++k)
            bad |= isFinite(samples[i + k]) ? 0u : 1u;
        if (bad != 0)
            return false;
    }
    for (; i < n; ++i)
        if (! isFinite(samples[i]))
            return false;
    return true;
}

/** Replaces every sample that is not finite by silence; finite samples stay as they are. */
inline void zeroNonFinite(float* samples, int n) noexcept
{
    if (allFinite(samples, n))
        return;
    for (int i = 0; i < n; ++i)
        if (! isFinite(samples[i]))
            samples[i] = 0.0f;
}

/** The value held to +-limit, NaN becoming silence (std::clamp would pass NaN through). */
inline float clampTo(float value, float limit) noexcept
{
    if (value >= -limit)
        return value <= limit ? value : limit;
    return value < -limit ? -limit : 0.0f;
}

/** The value held to -1 .. +1, NaN becoming silence. */
inline float clampToUnit(float value) noexcept
{
    return clampTo(value, 1.0f);
}
} // namespace FiniteSamples
