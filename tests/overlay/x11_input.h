// Real input on an X display, kept apart from Qt and GoogleTest, whose names Xlib's macros break.
#pragma once

#include <string>
#include <vector>

namespace x11_input {

// Moves the pointer to (x, y) on `display` and clicks the left button there. False when the
// display cannot be opened.
bool click(const char* display, int x, int y);
// The window that holds the keyboard focus on `display` (0 when none or on failure).
unsigned long focus_window(const char* display);
// The names of the atoms in the ATOM property `property` of `window` (empty when it has none).
std::vector<std::string> atom_names(const char* display, unsigned long window, const char* property);
// The first value of the CARDINAL property `property` of `window`, -1 when it has none.
long long cardinal(const char* display, unsigned long window, const char* property);

}  // namespace x11_input
