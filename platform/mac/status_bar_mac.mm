// The status-bar application on AppKit: an NSStatusItem titled in the menu bar, its NSMenu,
// NSTimers on the main run loop, NSAlert for the modal dialogs. The program is an agent: no Dock
// icon (accessory activation policy, LSUIElement in Info.plist). Everything runs on the main thread.
#import <AppKit/AppKit.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/status_bar.h"

namespace platform {
namespace {

NSString* ns(const std::string& s) {
  NSString* r = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return r ? r : @"";
}

std::string str(NSString* s) {
  const char* utf8 = s ? [s UTF8String] : nullptr;
  return utf8 ? utf8 : "";
}

// Exceptions must not travel through AppKit's event loop.
void guarded(const std::function<void()>& f) {
  try {
    if (f) f();
  } catch (...) {
  }
}

}  // namespace
}  // namespace platform

// The target of menu items and timers: AppKit calls -fire:, which calls back into C++.
@interface TalvonaAction : NSObject
@property(nonatomic) std::function<void()> action;
- (void)fire:(id)sender;
@end

@implementation TalvonaAction
- (void)fire:(id)sender {
  platform::guarded(self.action);
}
@end

namespace platform {
namespace {

class MacMenuItem final : public MenuItem {
 public:
  MacMenuItem(const std::string& title, Action action) : fn_(std::move(action)) {
    item_ = [[NSMenuItem alloc] initWithTitle:ns(title) action:nil keyEquivalent:@""];
    if (fn_) {
      // The item keeps its target alive: AppKit holds targets weakly.
      target_ = [[TalvonaAction alloc] init];
      target_.action = [this] { fn_(*this); };
      item_.target = target_;
      item_.action = @selector(fire:);
    }
  }
  ~MacMenuItem() override {
    target_.action = nullptr;  // the menu may outlive the item
    item_.target = nil;
  }

  std::string title() const override { return str(item_.title); }
  void set_title(const std::string& title) override { item_.title = ns(title); }
  int state() const override { return item_.state == NSControlStateValueOn ? 1 : 0; }
  void set_state(int state) override { item_.state = state ? NSControlStateValueOn : NSControlStateValueOff; }
  void add(std::shared_ptr<MenuItem> child) override {
    auto* c = dynamic_cast<MacMenuItem*>(child.get());
    if (!c) throw Error("TypeError", "menu item of another facility");
    if (!item_.submenu) item_.submenu = [[NSMenu alloc] initWithTitle:item_.title];
    [item_.submenu addItem:c->item()];
    children_.push_back(std::move(child));
  }

  NSMenuItem* item() const { return item_; }

 private:
  Action fn_;
  NSMenuItem* item_;
  TalvonaAction* target_ = nil;
  std::vector<std::shared_ptr<MenuItem>> children_;
};

class MacTimer final : public Timer {
 public:
  MacTimer(std::function<void()> action, double interval_secs) : interval_(interval_secs) {
    target_ = [[TalvonaAction alloc] init];
    target_.action = std::move(action);
  }
  ~MacTimer() override { stop(); }

  void start() override {
    if (timer_) return;
    timer_ = [NSTimer timerWithTimeInterval:interval_
                                     target:target_
                                   selector:@selector(fire:)
                                   userInfo:nil
                                    repeats:YES];
    // The common modes keep the timer firing while the menu is open.
    [[NSRunLoop mainRunLoop] addTimer:timer_ forMode:NSRunLoopCommonModes];
  }
  void stop() override {
    [timer_ invalidate];
    timer_ = nil;
  }

 private:
  double interval_;
  TalvonaAction* target_;
  NSTimer* timer_ = nil;
};

// An NSException as the facility's failure.
template <class F>
auto objc_guard(F&& f) -> decltype(f()) {
  @try {
    return f();
  } @catch (NSException* e) {
    throw Error("NSException", str(e.reason));
  }
}

class MacStatusBar final : public StatusBarApp {
 public:
  MacStatusBar(const std::string& title, bool quit_item) : quit_item_(quit_item) {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    item_.button.title = ns(title);
    menu_ = [[NSMenu alloc] initWithTitle:ns(title)];
    item_.menu = menu_;
  }
  ~MacStatusBar() override { [[NSStatusBar systemStatusBar] removeStatusItem:item_]; }

  MenuEntry make_item(const std::string& title, MenuItem::Action action) override {
    return std::make_shared<MacMenuItem>(title, std::move(action));
  }

  void set_menu(const std::vector<MenuEntry>& entries) override {
    [menu_ removeAllItems];
    for (const auto& e : entries) {
      if (!e) {
        [menu_ addItem:[NSMenuItem separatorItem]];
        continue;
      }
      auto* item = dynamic_cast<MacMenuItem*>(e.get());
      if (!item) throw Error("TypeError", "menu item of another facility");
      [menu_ addItem:item->item()];
    }
    if (quit_item_) {
      [menu_ addItem:[NSMenuItem separatorItem]];
      [menu_ addItemWithTitle:@"Quit" action:@selector(terminate:) keyEquivalent:@"q"];
    }
    entries_ = entries;
  }

  std::unique_ptr<Timer> make_timer(std::function<void()> action, double interval_secs) override {
    if (!(interval_secs > 0)) throw Error("ValueError", "timer interval must be positive");
    return std::make_unique<MacTimer>(std::move(action), interval_secs);
  }

  int alert(const std::string& title, const std::string& message, const std::string& ok,
            const std::string& other) override {
    return objc_guard([&] {
      NSAlert* a = [[NSAlert alloc] init];
      a.messageText = ns(title);
      a.informativeText = ns(message);
      [a addButtonWithTitle:ns(ok)];
      if (!other.empty()) [a addButtonWithTitle:ns(other)];
      return [a runModal] == NSAlertFirstButtonReturn ? 1 : 0;
    });
  }

  TextEntryResponse text_entry(const TextEntry& w) override {
    return objc_guard([&] {
      NSAlert* a = [[NSAlert alloc] init];
      a.messageText = ns(w.title);
      a.informativeText = ns(w.message);
      [a addButtonWithTitle:ns(w.ok)];
      [a addButtonWithTitle:ns(w.cancel)];
      // A scrolling text view rather than a one-line field: messages may run over several lines.
      const NSRect frame = NSMakeRect(0, 0, w.width, w.height);
      NSScrollView* scroll = [[NSScrollView alloc] initWithFrame:frame];
      scroll.hasVerticalScroller = YES;
      scroll.borderType = NSBezelBorder;
      NSTextView* text = [[NSTextView alloc] initWithFrame:frame];
      text.string = ns(w.default_text);
      text.richText = NO;
      scroll.documentView = text;
      a.accessoryView = scroll;
      [a.window setInitialFirstResponder:text];
      const bool ok = [a runModal] == NSAlertFirstButtonReturn;
      return TextEntryResponse{ok ? 1 : 0, str(text.string)};
    });
  }

  int run() override {
    [NSApp run];
    return 0;
  }
  // Ends the process: AppKit's terminate: does not return to run().
  void quit() override { [NSApp terminate:nil]; }
  void activate() override { [NSApp activateIgnoringOtherApps:YES]; }

 private:
  bool quit_item_;
  NSStatusItem* item_;
  NSMenu* menu_;
  std::vector<MenuEntry> entries_;
};

}  // namespace

std::unique_ptr<StatusBarApp> make_status_bar_app(const std::string& title, bool quit_item) {
  return std::make_unique<MacStatusBar>(title, quit_item);
}

}  // namespace platform
