#include "livemic/LiveMicFillSteering.h"

#include <algorithm>
#include <cmath>

namespace
{
// Slow loop: gain per second of fill error, integral gain per second squared, and the
// time constants of its measurement and output filters.
constexpr double slowGain = 0.1;
constexpr double integralGain = 0.0051; // with slowGain: damping 0.7, settling in about 20 s
constexpr double slowMeasureSeconds = 1.5;
constexpr double slowOutputSeconds = 1.5;

// Fast path beyond the dead band.
constexpr double fastGain = 0.8;
constexpr double fastMeasureSeconds = 0.2;

double smoothingFactor(double blockSeconds, double timeConstant) noexcept
{
    return 1.0 - std::exp(-blockSeconds / timeConstant);
}
} // namespace

void LiveMicFillSteering::reset() noexcept
{
    slowRaw = slowError = slowOutput = fastError = integral = deviation = 0.0;
    measuring = false;
}

void LiveMicFillSteering::restart(double fillErrorSeconds) noexcept
{
    if (! std::isfinite(fillErrorSeconds))
        fillErrorSeconds = 0.0;
    // The slow loop starts from no more than the dead band's error: the fast path takes a
    // large excess back, and the slow loop would otherwise overshoot once it is gone.
    slowRaw = slowError = std::clamp(fillErrorSeconds, -deadBandSeconds, deadBandSeconds);
    fastError = fillErrorSeconds;
    slowOutput = 0.0;
    deviation = integral;
    measuring = true;
}

double LiveMicFillSteering::update(double fillErrorSeconds, double blockSeconds) noexcept
{
    if (! std::isfinite(fillErrorSeconds) || ! std::isfinite(blockSeconds) || blockSeconds <= 0.0)
        return speed();
    // A block longer than a second is as long as the loop can take in one step.
    blockSeconds = std::min(blockSeconds, 1.0);
    if (! measuring)
        restart(fillErrorSeconds);

    // Two poles on the slow measurement and one on its output: the fill's packet sawtooth,
    // folded down to a few hertz by the block rate, must not reach the pitch.
    slowRaw += smoothingFactor(blockSeconds, slowMeasureSeconds) * (fillErrorSeconds - slowRaw);
    slowError += smoothingFactor(blockSeconds, slowMeasureSeconds) * (slowRaw - slowError);
    fastError += smoothingFactor(blockSeconds, fastMeasureSeconds) * (fillErrorSeconds - fastError);

    // The integral learns from no more than the dead band's error: a large excess is the
    // fast path's to take back, and it would wind the integral up.
    const double learnt = std::clamp(slowError, -deadBandSeconds, deadBandSeconds);
    integral = std::clamp(integral + integralGain * learnt * blockSeconds, -maximumDrift, maximumDrift);
    const double beyond = std::max(std::abs(fastError) - deadBandSeconds, 0.0);
    slowOutput += smoothingFactor(blockSeconds, slowOutputSeconds) * (slowGain * slowError - slowOutput);

    const double fast = fastGain * std::copysign(beyond, fastError);
    deviation = std::clamp(integral + slowOutput + fast, -maximumDeviation, maximumDeviation);
    return speed();
}
