#include "server/BodyPace.h"

#include <algorithm>

BodyPace::Clock::duration BodyPace::timeFor(size_t bytes) const
{
    const auto rate = std::max<uint64_t>(rules.minimumRate, 1);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
}

void BodyPace::begin(Clock::time_point now, size_t received)
{
    kind.store(Kind::control);
    started = received > 0;
    firstByte = now;
    paidUntil.store(ticks(now + rules.grace));
    active.store(true);
    if (received > 0)
        add(received, now);
}

void BodyPace::add(size_t bytes, Clock::time_point now)
{
    if (bytes == 0 || !active.load())
        return;
    if (!started)
    {
        started = true;
        firstByte = now;
    }
    // No more than one window of time may be banked ahead.
    const auto paid = std::min(at(paidUntil.load()) + timeFor(bytes), now + rules.uploadWindow);
    paidUntil.store(ticks(std::max(paid, at(paidUntil.load()))));
}

BodyPace::Clock::time_point BodyPace::cutOff() const
{
    if (kind.load() == Kind::upload)
        return at(paidUntil.load()) + rules.uploadWindow;
    // A control body has the read time-out to start, then the deadline from its first byte.
    return started ? firstByte + rules.controlDeadline : Clock::time_point::max();
}

bool BodyPace::isBehind(Clock::time_point now) const
{
    return active.load() && at(paidUntil.load()) < now;
}
