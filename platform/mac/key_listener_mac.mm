// Global key listener on macOS: a listen-only Quartz event tap for key down, key up and modifier
// changes, served by a run loop on a thread of the listener's own. Modifier keys arrive only as
// flags-changed events; the key code tells left from right, the flags tell down from up.
#include <ApplicationServices/ApplicationServices.h>
#import <Foundation/Foundation.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/key_listener.h"
#include "platform/mac/cf_ref.h"
#include "platform/mac/mac_keys.h"

namespace platform {
namespace {

using mac::CFRef;

class MacKeyListener final : public KeyListener {
 public:
  ~MacKeyListener() override {
    stop();
    if (thread_.joinable()) thread_.detach();  // destroyed from its own callback
  }

  bool start(Callback on_press, Callback on_release) override {
    std::lock_guard g(m_);
    if (thread_.joinable()) return true;
    // Input Monitoring: without it macOS shows its own request and the tap sees no keys.
    if (!CGPreflightListenEventAccess()) CGRequestListenEventAccess();
    const CGEventMask mask = CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                             CGEventMaskBit(kCGEventFlagsChanged);
    CFRef<CFMachPortRef> tap(CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap,
                                              kCGEventTapOptionListenOnly, mask, &MacKeyListener::on_event,
                                              this));
    if (!tap) return false;
    CFRef<CFRunLoopSourceRef> source(CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap.get(), 0));
    if (!source) return false;
    on_press_ = std::move(on_press);
    on_release_ = std::move(on_release);
    tap_ = std::move(tap);
    source_ = std::move(source);
    stopping_ = false;
    std::promise<CFRunLoopRef> ready;
    std::future<CFRunLoopRef> loop = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    loop_ = loop.get();
    return true;
  }

  void stop() override {
    std::lock_guard g(m_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    CFRunLoopStop(loop_);
    if (thread_.get_id() == std::this_thread::get_id()) return;  // from a callback: ends after it
    thread_.join();
    CGEventTapEnable(tap_.get(), false);
    CFMachPortInvalidate(tap_.get());
    source_.reset();
    tap_.reset();
  }

 private:
  void run(std::promise<CFRunLoopRef>& ready) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source_.get(), kCFRunLoopCommonModes);
    CGEventTapEnable(tap_.get(), true);
    ready.set_value(loop);
    // A stop that comes between the test and the run is seen after at most one slice.
    while (!stopping_) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.25, false);
    CFRunLoopRemoveSource(loop, source_.get(), kCFRunLoopCommonModes);
  }

  static CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* self) {
    static_cast<MacKeyListener*>(self)->handle(type, event);
    return event;  // a listen-only tap passes every event on unchanged
  }

  void handle(CGEventType type, CGEventRef event) {
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
      // macOS switches off a tap that it judges too slow, and then every press would be lost.
      CGEventTapEnable(tap_.get(), true);
      NSLog(@"Talvona: key listener re-enabled after macOS disabled it (%s)",
            type == kCGEventTapDisabledByTimeout ? "time-out" : "user input");
      return;
    }
    const int keycode = static_cast<int>(CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode));
    const Key key = mac::key_for_keycode(keycode);
    bool down;
    if (type == kCGEventFlagsChanged) {
      const auto d = mac::modifier_down(keycode, CGEventGetFlags(event));
      if (!d) return;
      down = *d;
    } else if (type == kCGEventKeyDown || type == kCGEventKeyUp) {
      down = type == kCGEventKeyDown;
    } else {
      return;
    }
    try {
      if (down) {
        if (on_press_) on_press_(key);
      } else if (on_release_) {
        on_release_(key);
      }
    } catch (...) {
      // A failing callback must not end the listener.
    }
  }

  std::mutex m_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  Callback on_press_, on_release_;
  CFRef<CFMachPortRef> tap_;
  CFRef<CFRunLoopSourceRef> source_;
  CFRunLoopRef loop_ = nullptr;  // the thread's run loop, not owned
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener() {
  return std::make_unique<MacKeyListener>();
}

}  // namespace platform
