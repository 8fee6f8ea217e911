// An overlay window that records what is asked of it: frames, showing, hiding and redisplay
// requests, with a configurable screen, text measure and failures.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/overlay_window.h"

namespace fakes {

class FakeOverlayWindow : public platform::OverlayWindow {
 public:
  // Configuration.
  platform::Rect screen{0, 0, 1440, 900};
  // Text size in the overlay's font; by default 7 points a byte, 16 points high.
  std::function<platform::Size(std::string_view)> measure = [](std::string_view t) {
    return platform::Size{7.0 * static_cast<double>(t.size()), 16};
  };
  bool fail_screen = false;   // screen_frame throws
  bool fail_measure = false;  // text_size throws
  bool fail_show = false;     // order_front throws

  // What happened.
  std::vector<platform::Rect> frames;  // every set_frame, in order
  std::vector<std::string> calls;      // "frame", "front", "out", "display", in order
  platform::OverlayContent* content = nullptr;
  bool on_screen = false;
  int fronts = 0;
  int outs = 0;
  int redisplays = 0;  // set_needs_display calls
  int measures = 0;

  platform::Rect screen_frame() override {
    if (fail_screen) throw std::runtime_error("no main screen");
    return screen;
  }
  void set_frame(const platform::Rect& f) override {
    frames.push_back(f);
    calls.push_back("frame");
  }
  void set_content(platform::OverlayContent* c) override { content = c; }
  void order_front() override {
    if (fail_show) throw std::runtime_error("cannot show");
    ++fronts;
    on_screen = true;
    calls.push_back("front");
  }
  void order_out() override {
    ++outs;
    on_screen = false;
    calls.push_back("out");
  }
  void set_needs_display() override {
    ++redisplays;
    calls.push_back("display");
  }
  platform::Size text_size(std::string_view text) override {
    ++measures;
    if (fail_measure) throw std::runtime_error("cannot measure");
    return measure(text);
  }

  // The window's current frame (the last one set).
  platform::Rect frame() const { return frames.empty() ? platform::Rect{} : frames.back(); }
  // What the window would paint now.
  platform::Figures paint() { return content ? content->paint() : platform::Figures{}; }
};

}  // namespace fakes
