#pragma once

// Runs the JUCE message queue of a test program whose main thread is the message thread
// but runs no loop of its own (change messages and asynchronous updates wait there).

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace qvtest
{
/** Delivers every message queued so far. */
inline void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
}

/** Pumps messages until done() holds or the limit passes; returns done(). */
inline bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pumpMessages();
    return true;
}
} // namespace qvtest
