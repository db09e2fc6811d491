#pragma once

// The pointer and keyboard of the test's X server, moved, clicked and typed on through the
// XTEST extension, so that windows receive the same events a user's mouse and keys give.

#include <string>

namespace qvtest
{
/** Moves the pointer to (x, y) in the window's own coordinates. False without a server,
    an XTEST extension or that window. */
bool movePointerInWindow(const std::string& windowId, int x, int y);

/** Moves the pointer there and clicks the left button. */
bool clickInWindow(const std::string& windowId, int x, int y);

/** Presses and releases the key of an X keysym name ("Tab", "Return", "a", "minus"), with
    Control and Shift held when asked; the key goes wherever the server sends keys (the
    focus window, or the window under the pointer inside it). */
bool pressKey(const char* keysymName, bool control = false, bool shift = false);

/** Presses the keys of the characters of a text, one after the other (digits, letters, '-', '.', ' '). */
bool typeText(const std::string& text);
} // namespace qvtest
