#pragma once

#include "takes/TakeLibrary.h"
#include "editor/ExternalFileDrag.h"
#include "editor/WaveformComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

class QuorvinPluginAudioProcessor;

/** The Takes page: the list of takes the phone sent, the loaded take's preview with its
    waveform, Play and Stop, Reveal File, a rescan, and the drag of the WAV file onto a
    DAW track. It draws from its own copies of the list and the loaded take, which the
    editor's syncTakesState() refreshes; choosing a row asks the processor to load it. */
class TakesTab : public juce::Component,
                 public juce::ListBoxModel
{
public:
    explicit TakesTab(QuorvinPluginAudioProcessor& processor);
    ~TakesTab() override;

    void mouseDrag(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool rowIsSelected) override;
    void selectedRowsChanged(int lastRowSelected) override;

    /** "3:07", or with tenths "1:05.5"; negative input counts as 0. */
    static juce::String formatTime(double seconds, bool withTenths);
    /** "-" below 1 Hz, "48 kHz", "44.1 kHz". */
    static juce::String rateLabel(int32_t sampleRate);
    /** "Remote Session", "USB", "Wi-Fi", the stored method, or "Local". */
    static juce::String transferLabel(const Take& take);
    /** Draws one tag pill at the left of row and takes its space (and a gap) from row. */
    static void drawTag(juce::Graphics& g, juce::Rectangle<int>& row, const juce::String& text, juce::Colour colour);

    /** The page's accessible description for its loaded take. */
    juce::String describeLoadedTake() const;

    std::function<void()> onPlay;
    std::function<void()> onStop;
    std::function<void()> onRevealFile;
    std::function<void()> onRescan;

    QuorvinPluginAudioProcessor& processor;
    WaveformComponent waveform;
    Take loadedTake;
    std::vector<Take> takes;
    double playheadSeconds = 0.0;
    int32_t selectionGeneration = 0;
    juce::TextButton playButton;
    juce::TextButton stopButton;
    juce::TextButton dragButton { "Drag to DAW" };
    juce::TextButton revealButton { "Reveal File" };
    juce::TextButton rescanButton;
    juce::ListBox takesList;
    juce::Rectangle<int> listPanel, previewPanel, listHeader, previewHeader, controlsRow, timeArea, emptyArea;

    /** The drag of the take's file onto a DAW's track (fileDrag, or the framework's own
        external drag where that cannot run); tests replace it. */
    std::function<void(const juce::StringArray& files, bool canMove, juce::Component* source)> startExternalDrag;
    ExternalFileDrag fileDrag;

    /** Delay between a row's selection and its load, so scrolling through the list does
        not open every file on the way. */
    static constexpr int selectionDebounceMs = 120;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TakesTab)
};
