#pragma once

// Where a test that draws pictures for people puts them: the folder QV_SCREENSHOT_DIR names
// (scripts/screenshots), or else a fresh temporary folder that goes with the object. So the
// pictures are drawn and written on every run, and such a test never skips.

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace qvtest
{
class PictureFolder
{
public:
    PictureFolder()
    {
        const char* dir = std::getenv("QV_SCREENSHOT_DIR");
        if (dir != nullptr && *dir != '\0')
        {
            folder = juce::File(juce::String::fromUTF8(dir));
        }
        else
        {
            folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("pictures", "");
            own = true;
        }
        folder.createDirectory();
    }

    ~PictureFolder()
    {
        if (own)
            folder.deleteRecursively();
    }

    PictureFolder(const PictureFolder&) = delete;
    PictureFolder& operator=(const PictureFolder&) = delete;

    const juce::File& get() const { return folder; }

private:
    juce::File folder;
    bool own = false;
};
} // namespace qvtest
