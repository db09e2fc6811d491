#pragma once

#include "GuiTestMain.h"

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest
{
/** Checks condition on the message thread every 20 ms, with the message loop running in
    between, until it holds (true) or limitMs have passed (false). */
inline bool waitOnMessageThread(const std::function<bool()>& condition, int limitMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;)
    {
        bool done = false;
        onMessageThread([&] { done = condition(); });
        if (done)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
} // namespace qvtest
