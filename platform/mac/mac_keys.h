// macOS virtual key codes and event flags in terms of the program's keys. Plain C++, so that the
// table is tested on every platform.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/keys.h"

namespace platform::mac {

// The key of a virtual key code (HIToolbox's kVK_ values); every other code is Key::other.
Key key_for_keycode(int keycode);

// For a flags-changed event of `keycode`: whether that modifier is now down, read from the event's
// flags. Nothing for a key code that is no modifier of ours (Caps Lock, Fn, ...).
std::optional<bool> modifier_down(int keycode, std::uint64_t flags);

}  // namespace platform::mac
