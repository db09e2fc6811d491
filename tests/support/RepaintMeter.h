#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace qvtest
{
/** Adds up the area of a component that the window repaints. It lays a grid of
    transparent tiles over the component, on top of its children; a repaint paints
    every tile the repainted region touches, clipped to that region, so the clip bounds of
    the tiles' paint calls add up the repainted pixels. The tiles keep the count exact
    where a single cover would take the bounding box of several repainted rectangles
    (the playhead strip and the time readout, say) for the region. */
class RepaintMeter
{
public:
    static constexpr int tileSize = 32;

    /** Covers target's current bounds; call on the message thread, detach() before the
        target goes. */
    void attach(juce::Component& target)
    {
        detach();
        owner = &target;
        for (int y = 0; y < target.getHeight(); y += tileSize)
            for (int x = 0; x < target.getWidth(); x += tileSize)
            {
                auto tile = std::make_unique<Tile>(area);
                tile->setBounds(x, y, std::min(tileSize, target.getWidth() - x), std::min(tileSize, target.getHeight() - y));
                tile->setAlwaysOnTop(true);
                target.addAndMakeVisible(*tile);
                tiles.push_back(std::move(tile));
            }
    }

    void detach()
    {
        if (owner != nullptr)
            for (auto& tile : tiles)
                owner->removeChildComponent(tile.get());
        tiles.clear();
        owner = nullptr;
    }

    ~RepaintMeter() { detach(); }

    double area = 0.0;

private:
    class Tile : public juce::Component
    {
    public:
        explicit Tile(double& sum) : total(sum)
        {
            setInterceptsMouseClicks(false, false);
            setOpaque(false);
            setAccessible(false);
        }

        void paint(juce::Graphics& g) override
        {
            const auto clip = g.getClipBounds();
            total += static_cast<double>(clip.getWidth()) * clip.getHeight();
        }

    private:
        double& total;
    };

    juce::Component* owner = nullptr;
    std::vector<std::unique_ptr<Tile>> tiles;
};
} // namespace qvtest
