// The Wayland clipboard's owner: `wl-copy --foreground`, started and tracked by this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace platform::desktop {

// Each new text goes to a new `wl-copy --foreground` child (in a session of its own, so that a
// Ctrl+C in the terminal leaves the clipboard alone) that serves it until another program takes the
// selection. The owner started before is ended once the new one serves, and every child is waited
// for: no copy of wl-copy runs that the program does not know of. The last owner keeps serving
// after the program has gone, so that the clipboard put back survives a quit, as under X11.
class WlCopyOwner {
 public:
  WlCopyOwner() = default;
  WlCopyOwner(const WlCopyOwner&) = delete;
  WlCopyOwner& operator=(const WlCopyOwner&) = delete;

  // Puts `text` on the clipboard and returns once `wl-paste` reads it back. Throws platform::Error
  // when wl-copy cannot start, ends early, or the text is not served within `timeout`.
  void set(const std::string& text, std::chrono::milliseconds timeout);
  // The process id of the owner serving now; 0 when there is none.
  pid_t owner() const;
  // Ends the owner serving now (tests, and a clean stop that wants no clipboard left behind).
  void end();

 private:
  void reap_locked();
  void end_locked(pid_t pid, std::chrono::milliseconds grace);

  mutable std::mutex m_;
  pid_t current_ = 0;
  std::vector<pid_t> older_;  // earlier owners not yet waited for
};

}  // namespace platform::desktop
