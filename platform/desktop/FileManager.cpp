#include "desktop/FileManager.h"

namespace FileManager
{
bool openFolder(const juce::File& folder)
{
    return folder.isDirectory() && folder.startAsProcess();
}

bool revealFile(const juce::File& file)
{
    if (! file.exists())
        return false;
    file.revealToUser();
    return true;
}
} // namespace FileManager
