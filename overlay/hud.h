// The status overlay: a small pill at the bottom centre of the main screen that shows five moving
// bars while recording, three pulsing dots while transcribing, a red pill with a white cross after
// an error, or a short sentence; hidden while idle. The overlay is decoration: nothing in here
// throws, and an overlay whose window cannot be made does nothing at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/overlay_window.h"

namespace hud {

using platform::Figures;

// Pill size in points: the width is also the minimum; the height is fixed.
inline constexpr double PILL_W = 128;
inline constexpr double PILL_H = 46;
// Distance of the pill's lower edge above the screen's lower edge.
inline constexpr double PILL_BOTTOM = 120;
// Room beside a sentence: 22 points on each side.
inline constexpr double TEXT_PAD = 44;
// A transcription running longer than this (seconds, strictly) shows the slow-service sentence.
inline constexpr double SLOW_AFTER = 4.0;

// The pill's colours.
inline constexpr platform::Color PILL_COLOR{0.11, 0.11, 0.11, 0.94};
inline constexpr platform::Color ERROR_COLOR{0.8, 0.2, 0.2, 0.94};
inline constexpr platform::Color WHITE{1, 1, 1, 1};

// The window's content: draws the pill for the state that HUD writes into it before each redraw.
class HUDView : public platform::OverlayContent {
 public:
  // `measure` measures texts in the overlay's font (not owned; may be null: texts measure 0).
  explicit HUDView(platform::OverlayWindow* measure = nullptr) : _measure(measure) {}

  // The figures for the current state within the view's bounds; a failure part way returns the
  // figures made until then.
  Figures paint() override;

  // The view's frame; its bounds are (0, 0, w, h).
  void set_frame(const platform::Rect& r) { _bounds = {0, 0, r.w, r.h}; }
  const platform::Rect& bounds() const { return _bounds; }

  // Drawing state.
  std::string _state = "idle";  // "recording", "transcribing", "error", or anything else
  std::int64_t _frame = 0;      // animation tick
  std::string _msg;             // shown instead of the animation when not empty

 private:
  void _draw(Figures& out);
  void _text(Figures& out, double w, double h);
  void _wave(Figures& out, double cx, double cy, double h);
  void _dots(Figures& out, double cx, double cy);
  void _x(Figures& out, double cx, double cy);

  platform::OverlayWindow* _measure;
  platform::Rect _bounds{0, 0, PILL_W, PILL_H};
};

class HUD {
 public:
  using WindowFactory = std::function<std::unique_ptr<platform::OverlayWindow>()>;

  // Builds the pill's window (hidden) through `make_window`. Without a factory, or when it returns
  // null or throws, or the window cannot be set up, the overlay is disabled: every call then does
  // nothing. Never throws.
  explicit HUD(WindowFactory make_window = {}) noexcept;
  HUD(const HUD&) = delete;
  HUD& operator=(const HUD&) = delete;

  // One animation step for the dictation status word `state`: "recording", "transcribing" and
  // "error" show the pill (with `msg` in place of the animation when not empty); any other word
  // hides it. Main thread only.
  void tick(std::string_view state, std::string_view msg = {}) noexcept;

  // The shell's 0.05 s timer step: the status word, the time it was set and the current time
  // (seconds since the epoch). A transcription older than SLOW_AFTER shows the sentence that
  // `slow_text` returns (asked only then); when that throws, this tick is skipped.
  void tick_status(std::string_view word, double since, double now,
                   const std::function<std::string()>& slow_text) noexcept;

  // Width of `msg` in the overlay's font; 0 when disabled, empty or unmeasurable.
  double _text_width(std::string_view msg) const noexcept;

  bool enabled() const { return _win != nullptr; }

  // State, read by tests.
  const bool _OK;  // a windowing layer was offered
  std::int64_t _frame = 0;
  bool _visible = false;
  double _w = PILL_W;
  // Declared before the window, so that the window, which paints it, goes first.
  std::unique_ptr<HUDView> _view;
  std::unique_ptr<platform::OverlayWindow> _win;

 private:
  void _build(const WindowFactory& make_window);
  void _resize(double target_w);
};

// The pill's frame for width `w` on a screen: centred, PILL_BOTTOM above the lower edge.
platform::Rect pill_frame(const platform::Rect& screen, double w);

}  // namespace hud
