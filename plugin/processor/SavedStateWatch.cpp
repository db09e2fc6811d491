/*
 * Tells a real change of saved state from a repeat by keeping the last state seen and comparing
 * each new one with it under a lock.
 */
#include "processor/SavedStateWatch.h"

void SavedStateWatch::settle(std::unique_ptr<juce::XmlElement> state)
{
    const std::lock_guard<std::mutex> guard(lock);
    known = std::move(state);
}

bool SavedStateWatch::changedFrom(std::unique_ptr<juce::XmlElement> state)
{
    if (state == nullptr)
        return false;
    const std::lock_guard<std::mutex> guard(lock);
    bool changed = false;
    // With nothing settled yet there is no baseline, so the first state is adopted and reported as
    // unchanged.
    if (known != nullptr)
    {
        juce::XmlElement now(*state);
        juce::XmlElement before(*known);
        for (const char* name : sizeAttributes)
            if (! now.hasAttribute(name) || ! before.hasAttribute(name))
            {
                now.removeAttribute(name);
                before.removeAttribute(name);
            }
        changed = ! now.isEquivalentTo(&before, false);
    }
    known = std::move(state);
    return changed;
}
