#pragma once

#include "takes/TakeLibrary.h"
#include "editor/theme/QuorvinTheme.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** The loaded take as a row of rounded bars around a centre line, the played part in the
    accent colour, a playhead and a time ruler; or a two-line message while there is no
    take to show. The Takes page writes its fields and repaints it.

    The well, the bars and the ruler are drawn once into an image per size, palette, take
    and fade step, the played bars into a second one; a paint only copies them, so a
    moving playhead (movePlayhead) repaints the strip it passed and nothing else. */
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

    /** Moves the playhead and repaints only the strip between its old and its new place
        (the played part changes colour there); a move the view would not show repaints
        nothing. */
    void movePlayhead(double seconds);

    /** The part of the view whose pixels differ between the playhead at one position and
        at another; empty when no pixel differs (the same place, no waveform shown). */
    juce::Rectangle<int> playheadStrip(double fromSeconds, double toSeconds) const;

    /** How many times the bar images have been drawn (they are drawn again only for a new
        size, palette, take, bar cache or fade step). */
    int imageRenders = 0;

    juce::AudioFormatManager& formatManager;
    juce::AudioThumbnailCache thumbnailCache { 5 };
    juce::AudioThumbnail thumbnail { 512, formatManager, thumbnailCache };
    Take take;
    double playheadSeconds = 0.0;
    std::vector<float> peaks;
    bool peaksDirty = true;
    float fadeAlpha = 1.0f;

private:
    /** What the bar images were drawn for. */
    struct ImageKey
    {
        int width = 0;
        int height = 0;
        float scale = 0.0f;
        float fade = 0.0f;
        double length = 0.0;
        QuorvinTheme::Palette palette;
        bool operator==(const ImageKey&) const = default;
    };

    /** The centre line and the bars, from the bar cache, for the view's size. */
    struct Shapes
    {
        juce::Path centre;
        juce::Path bars;
        int waveHeight = 0;
        int maxBar = 0;
    };
    Shapes buildShapes() const;

    /** The waveform is drawn (not a message) for the current take and thumbnail. */
    bool showsWaveform() const;
    /** The playhead's x for a position, or a negative value when no playhead is drawn. */
    float playheadX(double seconds, double lengthSeconds) const;
    void renderImages(const ImageKey& key);
    void drawBase(juce::Graphics& g, double lengthSeconds);
    void drawPlayed(juce::Graphics& g);
    void recomputePeaks(int count, double lengthSeconds);
    void drawMessage(juce::Graphics& g, const juce::String& first, const juce::String& second, juce::Colour firstColour);

    juce::Image baseImage;
    juce::Image playedImage;
    ImageKey imageKey;
    bool imagesValid = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WaveformComponent)
};
