#include "livemic/LiveMicReadPacing.h"

void LiveMicReadPacing::read(size_t datagrams, uint64_t nowNs)
{
    if (windowStartNs == 0 || nowNs < windowStartNs)
        windowStartNs = nowNs; // the first read, or a clock that went back
    inWindow += datagrams;
    if (inWindow > kBusyDatagrams)
        fast = true; // at once, without waiting for the window's end
    const uint64_t elapsed = nowNs - windowStartNs;
    if (elapsed >= kWindowNs)
    {
        // A window that ran long (nothing came for a while) is judged by its rate.
        fast = inWindow * kWindowNs > kBusyDatagrams * elapsed;
        windowStartNs = nowNs;
        inWindow = 0;
    }
    if (datagrams > 0)
        lastReadNs = nowNs;
}

uint64_t LiveMicReadPacing::nsUntilNextRead(uint64_t nowNs) const
{
    if (!fast || lastReadNs == 0 || nowNs < lastReadNs)
        return 0;
    const uint64_t due = lastReadNs + kGapNs;
    return nowNs < due ? due - nowNs : 0;
}
