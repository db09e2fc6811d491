#pragma once

#include <juce_core/juce_core.h>

/** The desktop's file manager. */
namespace FileManager
{
/** Opens a folder in the file manager. */
bool openFolder(const juce::File& folder);

/** Shows a file (or folder) selected in its parent folder. */
bool revealFile(const juce::File& file);
} // namespace FileManager
