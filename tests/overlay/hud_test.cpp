// The pill's figures and the controller's showing, hiding, resizing and failure handling, with a
// window that records what it is asked to do.
#include "overlay/hud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_overlay_window.h"

namespace {

using fakes::FakeOverlayWindow;
using hud::HUD;
using hud::HUDView;
using platform::Color;
using platform::Figures;
using platform::FilledRoundRect;
using platform::Rect;
using platform::StrokedPath;
using platform::Text;

void expect_color(const Color& got, const Color& want, double tol = 1e-9) {
  EXPECT_NEAR(got.r, want.r, tol);
  EXPECT_NEAR(got.g, want.g, tol);
  EXPECT_NEAR(got.b, want.b, tol);
  EXPECT_NEAR(got.a, want.a, tol);
}

void expect_pill(const Figures& figs, double w, const Color& fill) {
  ASSERT_FALSE(figs.empty());
  const auto* pill = std::get_if<FilledRoundRect>(&figs[0]);
  ASSERT_NE(pill, nullptr) << "the pill comes first";
  EXPECT_EQ(pill->rect, (Rect{0, 0, w, 46}));
  EXPECT_EQ(pill->rx, 23);
  EXPECT_EQ(pill->ry, 23);
  expect_color(pill->fill, fill);
}

// What a figure list shows besides the pill: "bars", "dots", "cross", "text" or "" (nothing).
std::string shows(const Figures& figs) {
  if (figs.size() == 1) return "";
  if (std::holds_alternative<Text>(figs[1])) return "text";
  if (std::holds_alternative<StrokedPath>(figs[1])) return "cross";
  if (figs.size() == 6) return "bars";
  if (figs.size() == 4) return "dots";
  return "?";
}

Figures draw(std::string state, std::int64_t frame, std::string msg = {},
             platform::OverlayWindow* measure = nullptr, double w = 128) {
  HUDView v(measure);
  v.set_frame({0, 0, w, 46});
  v._state = std::move(state);
  v._frame = frame;
  v._msg = std::move(msg);
  return v.paint();
}

// ---- the figures ----

TEST(HUDViewTest, BarsAtTickOne) {
  const Figures figs = draw("recording", 1);
  expect_pill(figs, 128, hud::PILL_COLOR);
  ASSERT_EQ(figs.size(), 6u);
  const double heights[] = {11.417, 20.796, 18.78, 7.297, 18.92};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& bar = std::get<FilledRoundRect>(figs[1 + i]);
    EXPECT_DOUBLE_EQ(bar.rect.x, 35.5 + 13 * i);
    EXPECT_EQ(bar.rect.w, 5);
    EXPECT_NEAR(bar.rect.h, heights[i], 0.0005);
    EXPECT_NEAR(bar.rect.y + bar.rect.h / 2, 23, 1e-9) << "centred vertically";
    EXPECT_EQ(bar.rx, 2.5);
    EXPECT_EQ(bar.ry, 2.5);
    expect_color(bar.fill, hud::WHITE);
  }
}

TEST(HUDViewTest, BarsStayWithinTheirRangeAndMove) {
  double lo = 1e9, hi = 0;
  for (int f = 0; f < 200; ++f) {
    const Figures figs = draw("recording", f);
    for (int i = 1; i < 6; ++i) {
      const double h = std::get<FilledRoundRect>(figs[i]).rect.h;
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
  }
  EXPECT_NEAR(lo, 7.176, 0.01);
  EXPECT_NEAR(hi, 21.528, 0.01);
  EXPECT_NE(std::get<FilledRoundRect>(draw("recording", 1)[1]).rect.h,
            std::get<FilledRoundRect>(draw("recording", 2)[1]).rect.h);
}

TEST(HUDViewTest, DotsAtTickOne) {
  const Figures figs = draw("transcribing", 1);
  expect_pill(figs, 128, hud::PILL_COLOR);
  ASSERT_EQ(figs.size(), 4u);
  const double xs[] = {41.5, 59.5, 77.5};
  const double opacities[] = {0.6921, 0.4387, 0.2728};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& dot = std::get<FilledRoundRect>(figs[1 + i]);
    EXPECT_EQ(dot.rect, (Rect{xs[i], 18.5, 9, 9}));
    EXPECT_EQ(dot.rx, 4.5);
    EXPECT_EQ(dot.ry, 4.5);
    expect_color(dot.fill, {1, 1, 1, opacities[i]}, 0.00005);
  }
}

TEST(HUDViewTest, CrossOnRedPill) {
  const Figures figs = draw("error", 7);
  expect_pill(figs, 128, {0.8, 0.2, 0.2, 0.94});
  ASSERT_EQ(figs.size(), 2u);
  const auto& cross = std::get<StrokedPath>(figs[1]);
  ASSERT_EQ(cross.lines.size(), 2u);
  EXPECT_EQ(cross.lines[0], (std::vector<platform::Point>{{56, 15}, {72, 31}}));
  EXPECT_EQ(cross.lines[1], (std::vector<platform::Point>{{56, 31}, {72, 15}}));
  EXPECT_EQ(cross.width, 4.0);
  EXPECT_TRUE(cross.round_cap);
  expect_color(cross.color, hud::WHITE);
}

TEST(HUDViewTest, WhatEachStateShows) {
  FakeOverlayWindow measure;
  struct Case {
    const char* state;
    const char* msg;
    const char* shows;
    Color fill;
  };
  const Case cases[] = {
      {"recording", "", "bars", hud::PILL_COLOR},
      {"transcribing", "", "dots", hud::PILL_COLOR},
      {"error", "", "cross", hud::ERROR_COLOR},
      {"idle", "", "", hud::PILL_COLOR},
      {"stopped", "", "", hud::PILL_COLOR},
      {"transcribing", "Slow today", "text", hud::PILL_COLOR},
      {"recording", "Slow today", "text", hud::PILL_COLOR},
      {"error", "Slow today", "text", hud::ERROR_COLOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " / " + c.msg);
    const Figures figs = draw(c.state, 3, c.msg, &measure);
    expect_pill(figs, 128, c.fill);
    EXPECT_EQ(shows(figs), c.shows);
  }
}

TEST(HUDViewTest, TextIsCentredInItsMeasuredBox) {
  FakeOverlayWindow measure;
  measure.measure = [](std::string_view) { return platform::Size{150, 17}; };
  const Figures figs = draw("error", 1, "Der Dienst ist langsam", &measure, 194);
  expect_pill(figs, 194, hud::ERROR_COLOR);
  ASSERT_EQ(figs.size(), 2u);
  const auto& text = std::get<Text>(figs[1]);
  EXPECT_EQ(text.text, "Der Dienst ist langsam");
  EXPECT_EQ(text.box, (Rect{22, 14.5, 150, 17}));
  expect_color(text.color, hud::WHITE);
}

TEST(HUDViewTest, AWiderPillCentresTheAnimation) {
  const Figures figs = draw("recording", 1, {}, nullptr, 194);
  EXPECT_DOUBLE_EQ(std::get<FilledRoundRect>(figs[1]).rect.x, 97 - 28.5);
}

TEST(HUDViewTest, AFailingMeasureKeepsWhatWasDrawn) {
  FakeOverlayWindow measure;
  measure.fail_measure = true;
  const Figures figs = draw("transcribing", 1, "slow", &measure);
  ASSERT_EQ(figs.size(), 1u);
  expect_pill(figs, 128, hud::PILL_COLOR);
}

// ---- the controller ----

class HUDTest : public ::testing::Test {
 protected:
  void make(Rect screen = {0, 0, 1440, 900}) {
    hud_ = std::make_unique<HUD>([this, screen] {
      auto w = std::make_unique<FakeOverlayWindow>();
      w->screen = screen;
      win_ = w.get();
      return w;
    });
    ASSERT_TRUE(hud_->enabled());
  }
  void text_width(double w) {
    win_->measure = [w](std::string_view) { return platform::Size{w, 17}; };
  }
  std::unique_ptr<HUD> hud_;
  FakeOverlayWindow* win_ = nullptr;
};

TEST_F(HUDTest, BuildsAHiddenPillCentredAboveTheLowerEdge) {
  make({100, 50, 1440, 900});
  EXPECT_FALSE(hud_->_visible);
  EXPECT_EQ(win_->fronts, 0);
  EXPECT_EQ(win_->frames, (std::vector<Rect>{{756, 170, 128, 46}}));
  EXPECT_EQ(win_->content, hud_->_view.get());
  EXPECT_EQ(hud_->_view->_state, "idle");
  EXPECT_EQ(hud_->_view->_frame, 0);
  EXPECT_EQ(hud_->_w, 128);
}

TEST_F(HUDTest, FirstRecordingTickShowsBarsOfTickOne) {
  make({100, 50, 1440, 900});
  hud_->tick("recording");
  EXPECT_TRUE(hud_->_visible);
  EXPECT_TRUE(win_->on_screen);
  EXPECT_EQ(win_->frame(), (Rect{756, 170, 128, 46}));
  EXPECT_EQ(win_->calls, (std::vector<std::string>{"frame", "display", "front"}));
  const Figures figs = win_->paint();
  expect_pill(figs, 128, hud::PILL_COLOR);
  ASSERT_EQ(shows(figs), "bars");
  EXPECT_NEAR(std::get<FilledRoundRect>(figs[1]).rect.h, 11.417, 0.0005);

  hud_->tick("recording");
  EXPECT_EQ(win_->fronts, 1) << "an open pill is not brought in front again";
  EXPECT_EQ(win_->redisplays, 2);
  EXPECT_EQ(hud_->_view->_frame, 2);
}

TEST_F(HUDTest, SlowSentenceOnlyAfterFourSecondsOfTranscribing) {
  make();
  struct Case {
    const char* word;
    double age;
    const char* shows;
  };
  const Case cases[] = {
      {"transcribing", 0.0, "dots"},  {"transcribing", 4.0, "dots"}, {"transcribing", 4.001, "text"},
      {"transcribing", 30.0, "text"}, {"recording", 30.0, "bars"},   {"error", 30.0, "cross"},
  };
  const double now = 1'700'000'000.25;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.age));
    int asked = 0;
    hud_->tick_status(c.word, now - c.age, now, [&] {
      ++asked;
      return std::string("The service is slow, please wait");
    });
    const Figures figs = win_->paint();
    EXPECT_EQ(shows(figs), c.shows);
    EXPECT_EQ(asked, std::string(c.shows) == "text" ? 1 : 0) << "the sentence is looked up only when shown";
    if (shows(figs) == "text") {
      EXPECT_EQ(std::get<Text>(figs[1]).text, "The service is slow, please wait");
    }
  }
}

TEST_F(HUDTest, AFailingSentenceLookupSkipsTheTick) {
  make();
  hud_->tick_status("transcribing", 0, 10, []() -> std::string { throw std::runtime_error("no table"); });
  EXPECT_FALSE(hud_->_visible);
  EXPECT_EQ(hud_->_frame, 0);
  hud_->tick_status("transcribing", 0, 10, {});  // no lookup: dots
  EXPECT_EQ(shows(win_->paint()), "dots");
}

TEST_F(HUDTest, TextWidensAndRecentresThePill) {
  make();
  struct Case {
    double text_w;
    double pill_w;
  };
  for (const Case c : {Case{150, 194}, Case{60, 128}, Case{84, 128}, Case{0, 128}}) {
    SCOPED_TRACE(c.text_w);
    text_width(c.text_w);
    hud_->tick("transcribing", "sentence");
    EXPECT_EQ(hud_->_w, c.pill_w);
    EXPECT_EQ(win_->frame(), (Rect{(1440 - c.pill_w) / 2, 120, c.pill_w, 46}));
    EXPECT_EQ(hud_->_view->bounds(), (Rect{0, 0, c.pill_w, 46}));
  }
  text_width(150);
  hud_->tick("transcribing", "sentence");
  hud_->tick("transcribing");
  EXPECT_EQ(win_->frame().w, 128) << "the next state without text narrows the pill";
}

TEST_F(HUDTest, TheWindowMovesOnlyForAWholePointOfChange) {
  make();
  text_width(100);  // 144 wide
  hud_->tick("transcribing", "x");
  ASSERT_EQ(win_->frame().w, 144);
  struct Case {
    double text_w;
    bool moves;
  };
  for (const Case c : {Case{100.5, false}, Case{99.5, false}, Case{101, true}, Case{100, true}}) {
    SCOPED_TRACE(c.text_w);
    const auto before = win_->frames.size();
    text_width(c.text_w);
    hud_->tick("transcribing", "x");
    EXPECT_EQ(win_->frames.size(), before + (c.moves ? 1 : 0));
    if (c.moves) {
      EXPECT_EQ(win_->frame().w, c.text_w + 44);
    }
  }
}

TEST_F(HUDTest, OtherWordsHideOnceAndClearTheText) {
  for (const char* word : {"idle", "", "Recording", "done"}) {
    SCOPED_TRACE(word);
    make();
    hud_->tick("transcribing", "slow");
    ASSERT_TRUE(win_->on_screen);
    hud_->tick(word);
    EXPECT_FALSE(hud_->_visible);
    EXPECT_FALSE(win_->on_screen);
    EXPECT_EQ(hud_->_view->_msg, "");
    const auto calls = win_->calls.size();
    hud_->tick(word);
    hud_->tick("idle", "text on an idle tick");
    EXPECT_EQ(win_->calls.size(), calls) << "a hidden pill is left alone";
    EXPECT_EQ(win_->outs, 1);
  }
}

TEST_F(HUDTest, AHiddenTickMeasuresNothing) {
  make();
  hud_->tick("idle", "some text");
  EXPECT_EQ(win_->measures, 0);
  EXPECT_EQ(win_->calls, (std::vector<std::string>{"frame"})) << "only the build's frame";
}

TEST_F(HUDTest, AWidenedPillIsNarrowedBeforeItShowsAgain) {
  make();
  text_width(150);
  hud_->tick("transcribing", "slow");
  hud_->tick("idle");
  EXPECT_EQ(hud_->_w, 194) << "hiding keeps the width";
  EXPECT_EQ(win_->frame().w, 194);
  win_->calls.clear();
  hud_->tick("recording");
  EXPECT_EQ(win_->calls, (std::vector<std::string>{"frame", "display", "front"}));
  EXPECT_EQ(win_->frame(), (Rect{656, 120, 128, 46}));
}

TEST_F(HUDTest, TheAnimationKeepsCountingAcrossHideAndShow) {
  make();
  for (int i = 0; i < 3; ++i) hud_->tick("recording");
  hud_->tick("idle");
  hud_->tick("idle");
  hud_->tick("transcribing");
  EXPECT_EQ(hud_->_frame, 4);
  EXPECT_EQ(hud_->_view->_frame, 4);
  const Figures figs = win_->paint();
  const Figures fresh = draw("transcribing", 4);
  ASSERT_EQ(figs.size(), fresh.size());
  for (size_t i = 1; i < figs.size(); ++i)
    EXPECT_EQ(std::get<FilledRoundRect>(figs[i]).fill.a, std::get<FilledRoundRect>(fresh[i]).fill.a);
}

TEST(HUDDisabledTest, AnOverlayWithoutWindowDoesNothing) {
  struct Case {
    const char* name;
    HUD::WindowFactory make;
  };
  const Case cases[] = {
      {"no windowing layer", {}},
      {"no window", [] { return std::unique_ptr<platform::OverlayWindow>(); }},
      {"window creation throws",
       []() -> std::unique_ptr<platform::OverlayWindow> { throw std::runtime_error("no display"); }},
      {"no main screen",
       [] {
         auto w = std::make_unique<FakeOverlayWindow>();
         w->fail_screen = true;
         return w;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HUD h(c.make);
    EXPECT_FALSE(h.enabled());
    EXPECT_EQ(h._view, nullptr);
    for (int i = 0; i < 3; ++i) {
      h.tick("recording");
      h.tick("transcribing", "text");
      h.tick_status("transcribing", 0, 100, [] { return std::string("slow"); });
      h.tick("idle");
    }
    EXPECT_EQ(h._text_width("text"), 0);
    EXPECT_FALSE(h._visible);
    EXPECT_EQ(h._frame, 0);
  }
  EXPECT_FALSE(HUD()._OK);
}

TEST_F(HUDTest, AFailingTickEndsQuietlyAndTheNextTriesAgain) {
  make();
  win_->fail_show = true;
  hud_->tick("recording");
  EXPECT_FALSE(hud_->_visible);
  win_->fail_show = false;
  hud_->tick("recording");
  EXPECT_TRUE(hud_->_visible);

  // The screen goes away while widening: the tick ends; the next one widens.
  text_width(150);
  win_->fail_screen = true;
  hud_->tick("transcribing", "slow");
  EXPECT_EQ(win_->frame().w, 128);
  win_->fail_screen = false;
  hud_->tick("transcribing", "slow");
  EXPECT_EQ(win_->frame().w, 194);
  EXPECT_EQ(hud_->_w, 194);
}

TEST_F(HUDTest, AnUnmeasurableTextKeepsTheNormalWidth) {
  make();
  win_->fail_measure = true;
  hud_->tick("transcribing", "slow");
  EXPECT_TRUE(hud_->_visible);
  EXPECT_EQ(hud_->_w, 128);
  EXPECT_EQ(hud_->_text_width("slow"), 0);
  win_->measure = [](std::string_view) { return platform::Size{std::nan(""), 17}; };
  win_->fail_measure = false;
  EXPECT_EQ(hud_->_text_width("slow"), 0);
}

}  // namespace
