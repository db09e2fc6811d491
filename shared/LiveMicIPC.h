#pragma once

// Where the Live Mic ring lives, shared by the engine and the plug-in. The ring's
// folder is private to the user and also holds the music-cue block files.

#include <juce_core/juce_core.h>

#include <string>
#include <unistd.h>

namespace LiveMicIPC
{
/** "/tmp/quorvin-<uid>", the private folder of the ring and the cue blocks. */
inline std::string folderPath()
{
    return "/tmp/quorvin-" + std::to_string(static_cast<unsigned long long>(::getuid()));
}

/** The ring file's location; builds the path only and creates nothing. */
inline juce::File file()
{
    return juce::File(juce::String(folderPath())).getChildFile("LiveMicRingBuffer");
}
} // namespace LiveMicIPC
