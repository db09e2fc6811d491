#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The Live Mic diagnostics call-out's content: the report as it was when the panel
    opened, in a read-only monospaced view, and a Copy Diagnostics button. */
class LiveMicDiagnosticsPanel : public juce::Component
{
public:
    LiveMicDiagnosticsPanel(juce::String text, std::function<void()> onCopy);
    ~LiveMicDiagnosticsPanel() override;

    void parentHierarchyChanged() override;
    void lookAndFeelChanged() override;
    void paint(juce::Graphics&) override;
    void resized() override;

    const juce::String text;
    std::function<void()> onCopy;
    juce::TextEditor textView;
    juce::TextButton copyButton { "Copy Diagnostics" };

private:
    void applyPalette();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LiveMicDiagnosticsPanel)
};
