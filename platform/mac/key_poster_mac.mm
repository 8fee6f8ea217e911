// Synthetic key presses on macOS through Quartz Event Services.
#include <ApplicationServices/ApplicationServices.h>

#include "platform/error.h"
#include "platform/key_poster.h"
#include "platform/mac/cf_ref.h"

namespace platform {
namespace {

using mac::CFRef;

class MacKeyPoster final : public KeyPoster {
 public:
  void post(int keycode, bool command) override {
    // Without the Accessibility permission the system drops synthetic events without a word, so a
    // press that would not arrive is reported here instead of passing for a success.
    if (!AXIsProcessTrusted())
      throw Error("PermissionError", "not trusted for Accessibility: the key press would be dropped");
    CFRef<CGEventRef> down(CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keycode), true));
    CFRef<CGEventRef> up(CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keycode), false));
    if (!down || !up) throw Error("OSError", "CGEventCreateKeyboardEvent failed");
    if (command) {
      CGEventSetFlags(down.get(), kCGEventFlagMaskCommand);
      CGEventSetFlags(up.get(), kCGEventFlagMaskCommand);
    }
    CGEventPost(kCGHIDEventTap, down.get());
    CGEventPost(kCGHIDEventTap, up.get());
  }
};

}  // namespace

std::unique_ptr<KeyPoster> make_key_poster() {
  return std::make_unique<MacKeyPoster>();
}

}  // namespace platform
