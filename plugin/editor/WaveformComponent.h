#pragma once

#include "core/TakeLibrary.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** The loaded take as a row of rounded bars around a centre line, the played part in the
    accent colour, a playhead and a time ruler; or a two-line message while there is no
    take to show. The Takes page writes its fields and repaints it. */
class WaveformComponent : public juce::Component,
                          public juce::ChangeListener,
                          public juce::Timer
{
public:
    explicit WaveformComponent(juce::AudioFormatManager& formatManager);
    ~WaveformComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    void timerCallback() override;

    /** The geometry of the bars for a view width. */
    struct Bars
    {
        int count = 1;
        float span = 2.0f;
        float left = 14.0f;
    };
    static Bars barsFor(int width);

    /** The ruler's step in seconds for a take length and a bar span. */
    static double tickStep(double lengthSeconds, float span);

    /** A ruler label: "1:05" for whole seconds, "0:00.5" otherwise. */
    static juce::String tickLabel(double seconds);

    /** Normalises and smooths raw slice peaks as the bars show them. */
    static std::vector<float> shapePeaks(std::vector<float> raw);

    juce::AudioFormatManager& formatManager;
    juce::AudioThumbnailCache thumbnailCache { 5 };
    juce::AudioThumbnail thumbnail { 512, formatManager, thumbnailCache };
    Take take;
    double playheadSeconds = 0.0;
    std::vector<float> peaks;
    bool peaksDirty = true;
    float fadeAlpha = 1.0f;

private:
    void recomputePeaks(int count, double lengthSeconds);
    void drawMessage(juce::Graphics& g, const juce::String& first, const juce::String& second, juce::Colour firstColour);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WaveformComponent)
};
