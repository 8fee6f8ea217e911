// The overlay's window on AppKit: a borderless, clear, shadowed NSWindow at the status-window
// level that ignores the mouse, joins every Space and full-screen applications, and is painted by
// a plain NSView from the content's figures with NSBezierPath and NSString drawing.
#import <AppKit/AppKit.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "platform/overlay_window.h"

namespace {

NSColor* ns_color(const platform::Color& c) {
  // The overlay's greys are calibrated whites, its other colours calibrated RGB.
  if (c.r == c.g && c.g == c.b) return [NSColor colorWithCalibratedWhite:c.r alpha:c.a];
  return [NSColor colorWithCalibratedRed:c.r green:c.g blue:c.b alpha:c.a];
}

NSString* ns(std::string_view s) {
  NSString* r = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return r ? r : @"";
}

NSDictionary* text_attributes(NSColor* color) {
  return @{NSFontAttributeName : [NSFont systemFontOfSize:13.5], NSForegroundColorAttributeName : color};
}

void draw(const platform::FilledRoundRect& r) {
  [ns_color(r.fill) setFill];
  [[NSBezierPath bezierPathWithRoundedRect:NSMakeRect(r.rect.x, r.rect.y, r.rect.w, r.rect.h)
                                   xRadius:r.rx
                                   yRadius:r.ry] fill];
}

void draw(const platform::StrokedPath& s) {
  NSBezierPath* path = [NSBezierPath bezierPath];
  path.lineWidth = s.width;
  path.lineCapStyle = s.round_cap ? NSLineCapStyleRound : NSLineCapStyleButt;
  for (const auto& line : s.lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      const NSPoint p = NSMakePoint(line[i].x, line[i].y);
      if (i == 0)
        [path moveToPoint:p];
      else
        [path lineToPoint:p];
    }
  }
  [ns_color(s.color) setStroke];
  [path stroke];
}

void draw(const platform::Text& t) {
  [ns(t.text) drawAtPoint:NSMakePoint(t.box.x, t.box.y) withAttributes:text_attributes(ns_color(t.color))];
}

}  // namespace

// The pill's view; AppKit's default coordinates (origin at the bottom left) are the figures' own.
@interface HUDView : NSView
@property(nonatomic) platform::OverlayContent* content;
@end

@implementation HUDView
- (void)drawRect:(NSRect)dirty {
  if (!self.content) return;
  try {
    for (const platform::Figure& f : self.content->paint()) std::visit([](const auto& fig) { draw(fig); }, f);
  } catch (...) {
    // A failed redraw leaves what was drawn so far.
  }
}
@end

namespace platform {
namespace {

// AppKit's status-window level, above ordinary and floating windows.
constexpr NSInteger kOverlayLevel = 25;

NSScreen* main_screen() {
  NSScreen* s = [NSScreen mainScreen];
  if (!s) throw std::runtime_error("no main screen");
  return s;
}

class MacOverlayWindow final : public OverlayWindow {
 public:
  MacOverlayWindow() {
    const NSRect frame = NSMakeRect(0, 0, 128, 46);
    win_ = [[NSWindow alloc] initWithContentRect:frame
                                       styleMask:NSWindowStyleMaskBorderless
                                         backing:NSBackingStoreBuffered
                                           defer:NO];
    win_.releasedWhenClosed = NO;
    win_.opaque = NO;
    win_.backgroundColor = [NSColor clearColor];
    win_.level = kOverlayLevel;
    win_.ignoresMouseEvents = YES;
    win_.hasShadow = YES;
    @try {
      win_.collectionBehavior = NSWindowCollectionBehaviorCanJoinAllSpaces |
                                NSWindowCollectionBehaviorStationary |
                                NSWindowCollectionBehaviorFullScreenAuxiliary;
    } @catch (NSException*) {
      // Without it the pill still shows on the current Space.
    }
    view_ = [[HUDView alloc] initWithFrame:frame];
    win_.contentView = view_;
  }
  ~MacOverlayWindow() override {
    view_.content = nullptr;
    [win_ orderOut:nil];
  }

  Rect screen_frame() override {
    const NSRect f = main_screen().frame;
    return {f.origin.x, f.origin.y, f.size.width, f.size.height};
  }
  void set_frame(const Rect& r) override {
    [win_ setFrame:NSMakeRect(r.x, r.y, r.w, r.h) display:YES];
    view_.frame = NSMakeRect(0, 0, r.w, r.h);
  }
  void set_content(OverlayContent* content) override {
    view_.content = content;
    view_.needsDisplay = YES;
  }
  // Shown without activating the program, so the front application keeps the keyboard.
  void order_front() override { [win_ orderFrontRegardless]; }
  void order_out() override { [win_ orderOut:nil]; }
  void set_needs_display() override { view_.needsDisplay = YES; }
  Size text_size(std::string_view text) override {
    const NSSize s = [ns(text) sizeWithAttributes:text_attributes([NSColor whiteColor])];
    return {s.width, s.height};
  }

 private:
  NSWindow* win_;
  HUDView* view_;
};

}  // namespace

std::unique_ptr<OverlayWindow> make_overlay_window() {
  // Objective-C exceptions are C++ exceptions on the 64-bit runtime: one handler takes both.
  try {
    if (![NSThread isMainThread] || !NSApp || ![NSScreen mainScreen]) return nullptr;
    return std::make_unique<MacOverlayWindow>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace platform
