#include "overlay/hud.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hud {

namespace {

bool shown_state(std::string_view s) {
  return s == "recording" || s == "transcribing" || s == "error";
}

}  // namespace

platform::Rect pill_frame(const platform::Rect& screen, double w) {
  return {screen.x + (screen.w - w) / 2, screen.y + PILL_BOTTOM, w, PILL_H};
}

// ---- HUDView ----

Figures HUDView::paint() {
  Figures out;
  try {
    _draw(out);
  } catch (...) {
    // The redraw ends here; what was drawn so far stays.
  }
  return out;
}

void HUDView::_draw(Figures& out) {
  const double w = _bounds.w, h = _bounds.h;
  const double cx = w / 2, cy = h / 2, r = h / 2;
  out.push_back(platform::FilledRoundRect{_bounds, r, r, _state == "error" ? ERROR_COLOR : PILL_COLOR});
  if (!_msg.empty()) {
    _text(out, w, h);
  } else if (_state == "recording") {
    _wave(out, cx, cy, h);
  } else if (_state == "transcribing") {
    _dots(out, cx, cy);
  } else if (_state == "error") {
    _x(out, cx, cy);
  }
}

void HUDView::_text(Figures& out, double w, double h) {
  platform::Size sz;
  if (_measure) sz = _measure->text_size(_msg);
  out.push_back(platform::Text{_msg, {(w - sz.w) / 2, (h - sz.h) / 2, sz.w, sz.h}, WHITE});
}

void HUDView::_wave(Figures& out, double cx, double cy, double h) {
  // Five bars 5 points wide with 8-point gaps: 57 points in all, centred.
  double x = cx - 28.5;
  const auto f = static_cast<double>(_frame);
  for (int i = 0; i < 5; ++i) {
    const double a = 0.3 + 0.6 * std::fabs(std::sin(0.3 * f + 0.95 * i));
    const double b = h * 0.52 * a;
    out.push_back(platform::FilledRoundRect{{x, cy - b / 2, 5, b}, 2.5, 2.5, WHITE});
    x += 13;
  }
}

void HUDView::_dots(Figures& out, double cx, double cy) {
  // Three 9-point dots with 9-point gaps: 45 points in all; the brightness travels left to right.
  double x = cx - 22.5;
  const auto f = static_cast<double>(_frame);
  for (int i = 0; i < 3; ++i) {
    const double o = 0.25 + 0.75 * (0.5 + 0.5 * std::sin(0.18 * f - 0.7 * i));
    out.push_back(platform::FilledRoundRect{{x, cy - 4.5, 9, 9}, 4.5, 4.5, {1, 1, 1, o}});
    x += 18;
  }
}

void HUDView::_x(Figures& out, double cx, double cy) {
  constexpr double s = 8;
  out.push_back(platform::StrokedPath{
      {{{cx - s, cy - s}, {cx + s, cy + s}}, {{cx - s, cy + s}, {cx + s, cy - s}}}, 4.0, true, WHITE});
}

// ---- HUD ----

HUD::HUD(WindowFactory make_window) noexcept : _OK(static_cast<bool>(make_window)) {
  if (!_OK) return;
  try {
    _build(make_window);
  } catch (...) {
    _win.reset();
    _view.reset();
  }
}

void HUD::_build(const WindowFactory& make_window) {
  auto win = make_window();
  if (!win) return;
  const platform::Rect screen = win->screen_frame();
  win->set_frame(pill_frame(screen, PILL_W));
  auto view = std::make_unique<HUDView>(win.get());
  view->set_frame({0, 0, PILL_W, PILL_H});
  win->set_content(view.get());
  // Only a window that was set up completely enables the overlay.
  _view = std::move(view);
  _win = std::move(win);
}

double HUD::_text_width(std::string_view msg) const noexcept {
  if (!_win || msg.empty()) return 0;
  try {
    const double w = _win->text_size(msg).w;
    return std::isfinite(w) && w > 0 ? w : 0;
  } catch (...) {
    return 0;
  }
}

void HUD::_resize(double target_w) {
  if (std::fabs(target_w - _w) < 1) return;
  const platform::Rect screen = _win->screen_frame();
  _win->set_frame(pill_frame(screen, target_w));
  // Stored only once the window has moved, so that a failed resize is tried again next tick.
  _w = target_w;
  _view->set_frame({0, 0, target_w, PILL_H});
}

void HUD::tick(std::string_view state, std::string_view msg) noexcept {
  if (!_win) return;
  try {
    if (shown_state(state)) {
      const double want = msg.empty() ? PILL_W : _text_width(msg) + TEXT_PAD;
      _resize(std::max(PILL_W, want));
      ++_frame;
      _view->_state.assign(state);
      _view->_frame = _frame;
      _view->_msg.assign(msg);
      _win->set_needs_display();
      if (!_visible) {
        _win->order_front();
        _visible = true;
      }
    } else if (_visible) {
      _win->order_out();
      _visible = false;
      _view->_msg.clear();
    }
  } catch (...) {
    // This tick ends here; the next one tries again.
  }
}

void HUD::tick_status(std::string_view word, double since, double now,
                      const std::function<std::string()>& slow_text) noexcept {
  if (!_win) return;
  try {
    if (word == "transcribing" && now - since > SLOW_AFTER && slow_text) {
      tick(word, slow_text());
    } else {
      tick(word);
    }
  } catch (...) {
  }
}

}  // namespace hud
