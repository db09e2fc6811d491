/*
 * Decodes the embedded logo once, crops it to its visible pixels and paints it on a white rounded
 * plate. draw() hands the image kept by artwork() to drawArtwork(), which does the painting and
 * also accepts any other image. A logo that does not decode becomes an invalid image, for which
 * nothing is painted.
 */
#include "editor/theme/LogoAssets.h"

#include "QuorvinAssets.h"

#include <algorithm>

namespace QuorvinLogo
{
juce::Rectangle<int> artworkBounds(const juce::Image& image)
{
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readOnly);
    int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour(x, y);
            // Nearly transparent pixels and near-white ones (all channels 245 or more) are
            // background.
            const bool counts = c.getAlpha() >= 17 && (c.getRed() < 245 || c.getGreen() < 245 || c.getBlue() < 245);
            if (! counts)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0)
        return image.getBounds();
    // Both edges are inclusive, hence the + 1: columns 3 to 7 are 5 wide.
    return { left, top, right - left + 1, bottom - top + 1 };
}

const juce::Image& artwork()
{
    static const juce::Image logoImage =
        juce::ImageFileFormat::loadFrom(QuorvinAssets::quorvin_logo_png, static_cast<size_t>(QuorvinAssets::quorvin_logo_pngSize));
    static const juce::Image logoArtwork = logoImage.isValid() ? logoImage.getClippedImage(artworkBounds(logoImage)) : juce::Image();
    return logoArtwork;
}

void drawArtwork(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius, const juce::Image& art)
{
    if (! art.isValid())
        return;
    g.setColour(juce::Colours::white);
    g.fillRoundedRectangle(area, cornerRadius);

    // The inset is 14% of the width on all four sides: a 100 x 50 area leaves 72 x 22, and the art
    // is stretched to fill it.
    const float inset = 0.14f * area.getWidth();
    const float sx = std::max(area.getWidth() - 2.0f * inset, 0.0f) / static_cast<float>(art.getWidth());
    const float sy = std::max(area.getHeight() - 2.0f * inset, 0.0f) / static_cast<float>(art.getHeight());
    if (sx <= 0.0f || sy <= 0.0f)
        return;
    g.drawImageTransformed(art, juce::AffineTransform::scale(sx, sy).translated(area.getX() + inset, area.getY() + inset));
}

void draw(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius)
{
    drawArtwork(g, area, cornerRadius, artwork());
}
} // namespace QuorvinLogo
