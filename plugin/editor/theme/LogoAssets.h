#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The product logo from the plug-in's resource table, decoded and cropped once per process.
namespace QuorvinLogo
{
/** Draws the logo on a white rounded plate; draws nothing when the logo does not decode. */
void draw(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius);

/** draw() with a given artwork image (nothing at all when it is invalid). */
void drawArtwork(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius, const juce::Image& art);

/** The decoded logo cropped to its visible artwork; invalid when the logo does not decode. */
const juce::Image& artwork();

/** The visible-artwork crop of an image (the whole image when nothing counts as artwork). */
juce::Rectangle<int> artworkBounds(const juce::Image& image);
} // namespace QuorvinLogo
