#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

/** A least-squares line through a clock's events (frame, time in ns), each event's weight
    scaled by a caller's `keep` whenever a later one comes (1 keeps every event alike; less
    forgets the old ones exponentially). Held as the weight, means and centred moments
    about an origin that moves with the events, so that it keeps its precision over hours.
    Frames and times are taken as the time lock gives them, within [0, 2^62], so that their
    differences cannot overflow.

    Plain state, no allocation, no system call: the audio thread owns it. */
class LiveMicLineFit
{
public:
    void clear() noexcept { total = 0.0; }

    void add(int64_t frame, int64_t timeNs, double keep = 1.0) noexcept
    {
        if (total == 0.0)
        {
            originFrame = first = last = frame;
            originNs = timeNs;
            meanX = meanY = xx = xy = yy = 0.0;
            keep = 1.0; // nothing to forget (a caller's keep may be measured from a stale event)
        }
        const auto x = static_cast<double>(frame - originFrame);
        const auto y = static_cast<double>(timeNs - originNs);
        last = frame;
        total = total * keep + 1.0;
        xx *= keep, xy *= keep, yy *= keep;
        const double dx = x - meanX;
        const double dy = y - meanY;
        meanX += dx / total;
        meanY += dy / total;
        xx += dx * (x - meanX);
        xy += dx * (y - meanY);
        yy += dy * (y - meanY);
        if (std::abs(meanX) > 1.0e7)
        {
            const auto frames = static_cast<int64_t>(meanX);
            const auto ns = static_cast<int64_t>(meanY);
            originFrame += frames, meanX -= static_cast<double>(frames);
            originNs += ns, meanY -= static_cast<double>(ns);
        }
    }

    /** The events' weight (their number while nothing is forgotten). */
    double weight() const noexcept { return total; }
    /** The latest event's frame. */
    int64_t lastFrame() const noexcept { return last; }
    /** Frames from the first event since clear() to the latest. */
    int64_t spanFrames() const noexcept { return total > 0.0 ? last - first : 0; }
    /** Whether the events span more than one frame, so that the line has a slope. */
    bool hasSlope() const noexcept { return total > 0.0 && xx > 0.0; }
    /** ns per frame. */
    double slope() const noexcept { return xy / xx; }
    /** The weighted sum of the squared residuals about the line. */
    double residualSquares() const noexcept { return hasSlope() ? std::max(yy - xy * xy / xx, 0.0) : 0.0; }
    /** The residuals' RMS about the line, in ns. */
    double spread() const noexcept { return total > 1.0 ? std::sqrt(residualSquares() / total) : 0.0; }
    /** How far an event lies above the line, in ns. */
    double residualOf(int64_t frame, int64_t timeNs) const noexcept
    {
        const double y = static_cast<double>(timeNs - originNs) - meanY;
        return y - (hasSlope() ? slope() : 0.0) * (static_cast<double>(frame - originFrame) - meanX);
    }
    /** The slope's standard error, in ns per frame. */
    double slopeError() const noexcept { return hasSlope() ? std::sqrt(residualSquares() / total / xx) : 0.0; }

private:
    double total = 0.0;
    int64_t originFrame = 0;
    int64_t originNs = 0;
    int64_t first = 0;
    int64_t last = 0;
    double meanX = 0.0, meanY = 0.0, xx = 0.0, xy = 0.0, yy = 0.0;
};
