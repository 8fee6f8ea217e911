// Real input on an X display, kept apart from Qt and GoogleTest, whose names Xlib's macros break.
#pragma once

namespace x11_input {

// Moves the pointer to (x, y) on `display` and clicks the left button there. False when the
// display cannot be opened.
bool click(const char* display, int x, int y);
// The window that holds the keyboard focus on `display` (0 when none or on failure).
unsigned long focus_window(const char* display);

}  // namespace x11_input
