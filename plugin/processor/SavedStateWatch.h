#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>

/** What the host has of the plug-in's saved state, against which a change is told.

    The host knows a state it restored and one it was told of. A state that differs from
    that one is a change the host must hear of, so that its next save stores it; one that
    is the same (a setting put back, a restored take loaded) is none. A state the host
    asked for is no proof that it has it: it may be an undo step or an autosave.
    The editor's size counts only as a change of a size the host already has: opening an
    editor for the first time stores its size and changes nothing the user set.
    Any thread but the audio thread. */
class SavedStateWatch
{
public:
    /** The host has this state now (it restored it). */
    void settle(std::unique_ptr<juce::XmlElement> state);

    /** True when state differs from what the host has; the host is then taken to have it. */
    bool changedFrom(std::unique_ptr<juce::XmlElement> state);

    static constexpr const char* sizeAttributes[] = { "editorWidth", "editorHeight" };

private:
    std::mutex lock;
    std::unique_ptr<juce::XmlElement> known; // lock
};
