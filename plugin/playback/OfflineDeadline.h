#pragma once

#include <algorithm>
#include <chrono>

/** How long the offline waits of one host block may take in all. Rendering offline (a
    bounce), take sync and the preview wait for reads that have not arrived yet; however many
    waits a block needs (a take replaced or a read stalled inside it), the block returns once
    its deadline has passed, and what was not read by then plays as silence. A real-time
    block has none: it never waits, and never even reads the clock. */
class OfflineDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    /** The longest a host block waits offline, in all. */
    static constexpr int blockLimitMs = 10000;

    /** No waiting at all (a real-time block). */
    OfflineDeadline() noexcept = default;

    /** Waits allowed for limitMs from now. */
    static OfflineDeadline after(int limitMs) noexcept
    {
        OfflineDeadline deadline;
        deadline.waits = true;
        deadline.end = Clock::now() + std::chrono::milliseconds(std::max(0, limitMs));
        return deadline;
    }

    /** The deadline of one host block: blockLimitMs from now offline, none in real time. */
    static OfflineDeadline forBlock(bool offline, int limitMs = blockLimitMs) noexcept
    {
        return offline ? after(limitMs) : OfflineDeadline();
    }

    bool allowsWaiting() const noexcept { return waits; }

    /** Milliseconds left (rounded up), 0 once passed or for a block that never waits. */
    int remainingMs() const noexcept
    {
        if (! waits)
            return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, blockLimitMs * 100LL));
    }

private:
    bool waits = false;
    Clock::time_point end {};
};
