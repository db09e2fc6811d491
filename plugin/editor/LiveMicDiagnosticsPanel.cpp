/*
 * Shows a fixed text in a read-only view above a button that runs the callback given at
 * construction. The constructor sets up both children, and its setSize() leads to resized(), which
 * places them. Colours are copied into the text view by applyPalette(), which runs again whenever
 * the parent or the look-and-feel changes.
 */
#include "editor/LiveMicDiagnosticsPanel.h"

#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>

LiveMicDiagnosticsPanel::LiveMicDiagnosticsPanel(juce::String t, std::function<void()> copy)
    : text(std::move(t)), onCopy(std::move(copy))
{
    textView.setMultiLine(true, true);
    textView.setReadOnly(true);
    textView.setScrollbarsShown(true);
    textView.setFont(QuorvinTheme::monoFont(12.0f));
    // Reads the member, as t has been moved from by now.
    textView.setText(text, juce::dontSendNotification);
    addAndMakeVisible(textView);

    setStyle(copyButton, "primary", nullptr);
    copyButton.onClick = [this] {
        if (onCopy)
            onCopy();
    };
    addAndMakeVisible(copyButton);

    setSize(440, 460);
}

LiveMicDiagnosticsPanel::~LiveMicDiagnosticsPanel() = default;

void LiveMicDiagnosticsPanel::parentHierarchyChanged()
{
    applyPalette();
}

void LiveMicDiagnosticsPanel::lookAndFeelChanged()
{
    applyPalette();
}

void LiveMicDiagnosticsPanel::applyPalette()
{
    const auto& p = QuorvinTheme::forComponent(*this);
    textView.setColour(juce::TextEditor::backgroundColourId, p.well);
    textView.setColour(juce::TextEditor::textColourId, p.text);
    textView.setColour(juce::TextEditor::outlineColourId, p.hairline);
    // Setting the text colour affects only text inserted later; what is already in the view has to
    // be recoloured.
    textView.applyColourToAllText(p.text, true);
    repaint();
}

void LiveMicDiagnosticsPanel::paint(juce::Graphics& g)
{
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& p = QuorvinTheme::current();
    g.fillAll(p.control);
    g.setColour(p.text);
    g.setFont(QuorvinTheme::font(16.0f, QuorvinTheme::Weight::Bold));
    g.drawFittedText("Live Mic Diagnostics",
                     juce::Rectangle<int>(18, 18, std::max(getWidth() - 36, 0), std::max(std::min(getHeight() - 36, 34), 0)),
                     juce::Justification::centredLeft, 1);
}

void LiveMicDiagnosticsPanel::resized()
{
    // At 440 by 460 the margins leave 404 by 424; less 48 for the title, 40 for the button row and
    // a gap of 12, the text view gets 404 by 324.
    auto inner = getLocalBounds().reduced(18);
    inner.removeFromTop(48);
    auto buttonRow = inner.removeFromBottom(40);
    inner.removeFromBottom(12);
    textView.setBounds(inner);
    copyButton.setBounds(buttonRow.removeFromRight(std::min(buttonRow.getWidth(), 150)));
}
