// Global key listener: reports every key going down and up, whichever application is in front.
#pragma once

#include <functional>
#include <memory>

#include "platform/keys.h"

namespace platform {

class KeyListener {
 public:
  using Callback = std::function<void(Key)>;
  virtual ~KeyListener() = default;
  // Starts listening on a thread of the listener's own; callbacks run on that thread.
  // Returns false when the system offers no way to listen.
  virtual bool start(Callback on_press, Callback on_release) = 0;
  // Stops listening; no callback runs after it returns.
  virtual void stop() = 0;
};

// The listener of this platform (X11 on Linux, an event tap on macOS).
std::unique_ptr<KeyListener> make_key_listener();

}  // namespace platform
