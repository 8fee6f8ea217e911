// Linux desktop pieces behind the platform interfaces, with the knobs that tests turn.
#pragma once

#include <chrono>
#include <memory>

#include "platform/key_poster.h"
#include "platform/keys.h"
#include "platform/pasteboard.h"

namespace platform::desktop {

// The X keycode of the right Alt key on every evdev keyboard, whatever symbol the layout gives it
// (Alt_R, ISO_Level3_Shift, Multi_key, ...).
inline constexpr unsigned KEYCODE_ALT_R = 108;

// The key the listener reports for an X keycode whose first symbol is `keysym` (NoSymbol = 0 when
// the layout leaves it empty).
Key key_for_keycode(unsigned keycode, unsigned long keysym);

// XTest key poster that waits at most `modifier_wait` for held modifiers to be let go.
std::unique_ptr<KeyPoster> make_x11_key_poster(std::chrono::milliseconds modifier_wait);

// Key poster of a Wayland session: the compositor's virtual keyboard, else ydotool when its daemon
// runs, else every press fails with a message that says to paste by hand.
std::unique_ptr<KeyPoster> make_wayland_key_poster();

enum class ClipboardTool {
  automatic,  // wl-copy/wl-paste in a Wayland session when present, else xclip, else xsel
  xclip,
  xsel,
  wayland,
};

// The clipboard through `tool`; reads give up after `read_timeout`.
std::unique_ptr<Pasteboard> make_linux_pasteboard(ClipboardTool tool, std::chrono::milliseconds read_timeout);

}  // namespace platform::desktop
