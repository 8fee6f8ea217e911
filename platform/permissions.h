// The permissions the program needs from the system: pasting by synthetic key events, listening to
// the hot key everywhere, and the microphone; and the settings pane where each is granted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // May the program post synthetic key events? Nothing when the system cannot tell.
  virtual std::optional<bool> accessibility() = 0;
  // May the global key listener see keys in every application? Nothing when the system cannot tell.
  virtual std::optional<bool> input_monitoring() = 0;
  // Is the program trusted for synthetic key events; with `prompt` the system may ask the user
  // (without waiting for the answer). Nothing when no such check can be reached.
  virtual std::optional<bool> accessibility_trusted(bool prompt) = 0;
  // May the program record from the microphone? Nothing while the user has not been asked yet, or
  // when the system cannot tell.
  virtual std::optional<bool> microphone() { return std::nullopt; }
  // Opens the system's settings pane for one of the anchors "Privacy_Accessibility",
  // "Privacy_ListenEvent", "Privacy_Microphone". Unknown anchors and every failure are ignored.
  virtual void open_pane(std::string_view anchor) = 0;
  // Where the system has no settings pane for `anchor`: a short text for the user that says what is
  // missing and what to do (or that nothing is). Empty when open_pane shows the place to grant it.
  virtual std::string explain(std::string_view /*anchor*/) { return {}; }
};

// macOS: AXIsProcessTrusted, CGPreflightListenEventAccess and the Privacy & Security panes.
// Linux: what the X server offers (XTEST for posting keys, RECORD or XInput 2 for listening) and
// the desktop's sound settings for the microphone.
std::unique_ptr<Permissions> make_permissions();

}  // namespace platform
