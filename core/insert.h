// Text insertion: the text goes on the clipboard, Command-V pastes it at the cursor of the
// application in front, and the user's previous clipboard text comes back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {
class Pasteboard;
class KeyPoster;
}  // namespace platform

namespace dictate_rt {

// macOS virtual key codes (the key poster maps them on other systems).
inline constexpr int KC_C = 8;
inline constexpr int KC_V = 9;
inline constexpr int KC_RETURN = 36;

inline constexpr double PASTE_SETTLE_SECS = 0.08;  // clipboard set -> Command-V
inline constexpr double PASTE_RESTORE_SECS = 0.3;  // Command-V -> previous text back

// The clipboard's plain text; nothing when it holds no text or cannot be read. Never throws.
std::optional<std::string> _pb_get();
// Replaces the clipboard's content with `text`. Throws platform::Error when that fails.
void _pb_set(const std::string& text);
// Posts one press of `keycode`, with Command when `command` is set. False (and a WARNING) on failure.
bool _cg_key(int keycode, bool command = false);

// Thrown by inject_text when the text could not be put on the clipboard: nothing was pasted.
class ClipboardSetError : public platform::Error {
 public:
  using platform::Error::Error;
};

// Pastes `text` at the cursor. True when the paste was posted. When it was not, the previous
// clipboard text is not put back, so the dictated text stays there for a manual paste. Throws
// ClipboardSetError when the text cannot be put on the clipboard, and platform::Error when the
// previous text cannot be put back after the paste.
bool inject_text(const std::string& text);

// Which clipboard and key poster the core uses (default: this platform's, made on first use).
void set_pasteboard(std::shared_ptr<platform::Pasteboard> pb);
void set_key_poster(std::shared_ptr<platform::KeyPoster> kp);
// Makes the key poster now rather than at the first paste (a Wayland virtual keyboard loses the
// first key it is given and must exist before a window can have the keyboard focus).
void warm_key_poster();

// The short blocking waits of insertion and auto-Enter; tests replace them (an empty function
// restores real sleeping).
void _sleep(double secs);
void set_sleeper(std::function<void(double)> sleeper);

}  // namespace dictate_rt
