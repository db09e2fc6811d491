#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest
{
/** Checks done() every 2 ms until it holds (true) or limitMs have passed (false). */
inline bool waitFor(const std::function<bool()>& done, int limitMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
} // namespace qvtest
