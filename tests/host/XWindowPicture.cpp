/*
 * Copies a viewable window's pixels from the X server into a plain array, and measures how far two
 * such colours lie apart.
 */
#include "XWindowPicture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace qvtest
{
WindowPicture pictureOf(Display* display, unsigned long window)
{
    WindowPicture picture;
    XWindowAttributes attributes {};
    // XGetImage raises a BadMatch error on a window that is not viewable, so an unmapped window,
    // or one with an unmapped ancestor, yields the invalid picture here.
    if (display == nullptr || ! XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return picture;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        return picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.pixels.resize(static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.pixels[static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x)] =
                static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    // The image belongs to the caller of XGetImage and is freed once its pixels are copied.
    XDestroyImage(image);
    return picture;
}

int colourDistance(uint32_t a, uint32_t b)
{
    // Channels become int before subtraction, so differences may be negative until abs. Red
    // 0xFF0000 against green 0x00FF00 gives 255 + 255 + 0 = 510; the largest result is 765.
    const auto channel = [](uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
    return std::abs(channel(a, 16) - channel(b, 16)) + std::abs(channel(a, 8) - channel(b, 8)) + std::abs(channel(a, 0) - channel(b, 0));
}
} // namespace qvtest
