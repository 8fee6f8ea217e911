// Synthetic key presses sent to the application in front.
#pragma once

#include <memory>

namespace platform {

class KeyPoster {
 public:
  virtual ~KeyPoster() = default;
  // Posts one press (down, then up) of the macOS virtual key code `keycode` (8 C, 9 V, 36 Return),
  // with the Command modifier when `command` is true (Control on Linux). Throws platform::Error
  // when the press was not posted (no permission to post, or a modifier the user still holds would
  // have changed the shortcut); a press that went out counts as done.
  virtual void post(int keycode, bool command) = 0;
};

std::unique_ptr<KeyPoster> make_key_poster();

}  // namespace platform
