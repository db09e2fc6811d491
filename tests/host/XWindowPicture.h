#pragma once

// What an X window shows, read back from the server (XGetImage), with the windows inside it
// (a plug-in draws into a child window of its host's).

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct _XDisplay Display;

namespace qvtest
{
struct WindowPicture
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row

    bool isValid() const { return width > 0 && height > 0; }
    uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

/** The window's pixels (24-bit TrueColor servers), or an invalid picture. */
WindowPicture pictureOf(Display* display, unsigned long window);

/** The difference of two colours, summed over the channels. */
int colourDistance(uint32_t a, uint32_t b);
} // namespace qvtest
