#include "core/TakeLibrary.h"

TakeLibrary::TakeLibrary() : directory(defaultDirectory()) {}

TakeLibrary::~TakeLibrary() = default;

juce::File TakeLibrary::defaultDirectory()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Music").getChildFile("Quorvin/Recordings");
}

std::vector<Take> TakeLibrary::getTakes() const
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return takes;
}

juce::File TakeLibrary::getDirectory() const
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return directory;
}

void TakeLibrary::setDirectory(const juce::File& folder)
{
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        if (folder.getFullPathName().equalsIgnoreCase(directory.getFullPathName()))
            return;
        directory = folder;
        scannedOnce.store(false, std::memory_order_release);
    }
    wakeScanner();
}

void TakeLibrary::requestRescan()
{
    scannedOnce.store(false, std::memory_order_release);
    wakeScanner();
}

void TakeLibrary::wakeScanner()
{
    // The scanner thread, once it exists, waits on its own wake-up event here.
}
