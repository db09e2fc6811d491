#pragma once

#include <functional>

namespace qvtest
{
/** Runs fn on the JUCE message thread and waits for it to finish (exceptions and
    test failures inside fn are reported as usual). */
void onMessageThread(const std::function<void()>& fn);

/** Lets the message loop handle everything queued so far, then waits ms more with
    the loop running. */
void letMessageLoopRun(int ms = 0);
} // namespace qvtest
