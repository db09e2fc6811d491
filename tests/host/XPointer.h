#pragma once

// The pointer of the test's X server, moved and clicked through the XTEST extension, so
// that a window receives the same events a user's mouse gives it.

#include <string>

namespace qvtest
{
/** Moves the pointer to (x, y) in the window's own coordinates. False without a server,
    an XTEST extension or that window. */
bool movePointerInWindow(const std::string& windowId, int x, int y);

/** Moves the pointer there and clicks the left button. */
bool clickInWindow(const std::string& windowId, int x, int y);
} // namespace qvtest
