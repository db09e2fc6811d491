#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The Takes page: the take list, the preview transport and the waveform. */
class TakesTab : public juce::Component
{
public:
    std::function<void()> onPlay;
    std::function<void()> onStop;
    std::function<void()> onRevealFile;
    std::function<void()> onRescan;

    /** The preview position the time read-out shows, and where the read-out is drawn. */
    double playheadSeconds = 0.0;
    juce::Rectangle<int> timeArea;
};
