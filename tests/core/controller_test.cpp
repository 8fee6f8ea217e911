#include "core_fixture.h"

using namespace dictate_rt;
using platform::Key;

namespace {

using Controller = CoreFixture;

ControllerFlags idle{false, false, false};
ControllerFlags holding{true, true, false};
ControllerFlags toggled{true, false, true};

// What one call wrote to standard output. The dictation's own lines come only after the stop's
// tail, so they never fall inside a capture of the press or the stop.
template <class F>
std::string console_of(F f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}
const std::string kStarted = "🔴 Aufnahme … (sprich)\n";
const std::string kFinalizing = "\r⏳ finalisiere …\n";

bool operator==(const ControllerFlags& a, const ControllerFlags& b) {
  return a.recording == b.recording && a.toggle_pending == b.toggle_pending && a.toggle_mode == b.toggle_mode;
}

TEST_F(Controller, ReleaseDecidesBetweenHoldAndTap) {
  struct Case {
    double held;
    bool is_hold;
  };
  for (Case c : {Case{0.4, true}, Case{2.0, true}, Case{0.39, false}, Case{0.0, false}}) {
    SCOPED_TRACE(c.held);
    EXPECT_EQ(console_of([] { on_press(Key::alt_r); }), kStarted);
    EXPECT_TRUE(controller_flags() == holding);
    EXPECT_TRUE(_processing.load());
    clock_ = clock_ + c.held;
    std::string released = console_of([] { on_release(Key::alt_r); });
    if (c.is_hold) {
      EXPECT_EQ(released, kFinalizing);
      EXPECT_TRUE(controller_flags() == idle);
    } else {
      EXPECT_EQ(released, "");
      EXPECT_TRUE(controller_flags() == toggled);
      clock_ = clock_ + 5;
      // the second press ends the tapped recording
      EXPECT_EQ(console_of([] { on_press(Key::alt_r); }), kFinalizing);
      EXPECT_TRUE(controller_flags() == idle);
      on_release(Key::alt_r);  // and its release does nothing
      EXPECT_TRUE(controller_flags() == idle);
    }
    ASSERT_TRUE(idle_again());
  }
  EXPECT_EQ(audio_->opens(), 4);
}

TEST_F(Controller, OnlyTheHotKeyCounts) {
  for (Key k : {Key::cmd_r, Key::alt_l, Key::other, Key::f8}) on_press(k);
  EXPECT_TRUE(controller_flags() == idle);
  EXPECT_FALSE(_processing.load());
  EXPECT_EQ(audio_->opens(), 0);

  PTT_KEY = Key::f8;
  on_press(Key::alt_r);
  EXPECT_TRUE(controller_flags() == idle);
  on_press(Key::f8);
  EXPECT_TRUE(controller_flags() == holding);
  on_release(Key::alt_r);  // another key's release decides nothing
  EXPECT_TRUE(controller_flags() == holding);
  clock_ = clock_ + 1;
  on_release(Key::f8);
  EXPECT_TRUE(controller_flags() == idle);
}

TEST_F(Controller, KeyRepeatWhileHoldingChangesNothing) {
  on_press(Key::alt_r);
  for (int i = 0; i < 5; ++i) {
    clock_ = clock_ + 0.1;
    on_press(Key::alt_r);
  }
  EXPECT_TRUE(controller_flags() == holding);
  EXPECT_EQ(audio_->opens(), 1);
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Tink"});
  on_release(Key::alt_r);
  EXPECT_TRUE(controller_flags() == idle);
}

TEST_F(Controller, PressWhileTranscribingIsDropped) {
  on_press(Key::alt_r);
  clock_ = clock_ + 1;
  on_release(Key::alt_r);
  ASSERT_TRUE(_processing.load()) << "the stop thread is still in its tail";
  sounds_->clear();
  on_press(Key::alt_r);
  EXPECT_TRUE(controller_flags() == idle);
  EXPECT_TRUE(sounds_->played().empty());
  EXPECT_EQ(audio_->opens(), 1);
  ASSERT_TRUE(idle_again());
  on_press(Key::alt_r);
  EXPECT_EQ(audio_->opens(), 2);
}

TEST_F(Controller, FailedMicrophoneSelfHealsOnTheNextPress) {
  audio_->fail_next_opens(1);
  on_press(Key::alt_r);
  EXPECT_FALSE(_processing.load());
  EXPECT_TRUE(controller_flags().recording) << "left set; the next press heals it";
  EXPECT_EQ(status().word, "error");
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Basso"});
  EXPECT_TRUE(logged("WARNING open_stream failed: PortAudioError: Error querying device -1"));

  on_press(Key::alt_r);
  EXPECT_TRUE(logged("INFO self-heal: veralteten Aufnahme-Zustand zurückgesetzt"));
  EXPECT_TRUE(controller_flags() == holding);
  EXPECT_TRUE(_processing.load());
  EXPECT_EQ(status().word, "recording");
  EXPECT_EQ(audio_->opens(), 1);
}

TEST_F(Controller, WatchdogStopsHungRecordings) {
  struct Case {
    bool toggled;
    double limit;
    const char* line;
  };
  for (Case c :
       {Case{false, MAX_HOLD_SECS, "WARNING watchdog: Zwangsstop nach 300s (toggle=False) — Aufnahme hing"},
        Case{true, MAX_TOGGLE_SECS,
             "WARNING watchdog: Zwangsstop nach 600s (toggle=True) — Aufnahme hing"}}) {
    SCOPED_TRACE(c.toggled);
    double start = clock_;
    on_press(Key::alt_r);
    if (c.toggled) {
      clock_ = clock_ + 0.1;
      on_release(Key::alt_r);
      ASSERT_TRUE(controller_flags() == toggled);
    }
    clock_ = start + c.limit;  // exactly at the limit: still running
    _watchdog_pass();
    EXPECT_TRUE(controller_flags().recording);
    clock_ = start + c.limit + 0.5;
    EXPECT_EQ(console_of([] { _watchdog_pass(); }), "\n⏱️  Auto-Stop (Aufnahme hing) — finalisiere\n");
    EXPECT_TRUE(controller_flags() == idle);
    EXPECT_TRUE(logged(c.line));
    ASSERT_TRUE(idle_again()) << "the stopped dictation finishes normally";
    _watchdog_pass();  // nothing left to stop
  }
  on_press(Key::alt_r);
  EXPECT_TRUE(controller_flags() == holding) << "the next press works again";
}

TEST_F(Controller, SessionStartIsLoggedWithLanguageAndMode) {
  LANGUAGE_CODE.set("");
  on_press(Key::alt_r);
  EXPECT_TRUE(logged("INFO session start (lang=auto, mode=direkter Key)"));
  clock_ = clock_ + 1;
  on_release(Key::alt_r);
  ASSERT_TRUE(idle_again());
  LANGUAGE_CODE.set("en");
  on_press(Key::alt_r);
  EXPECT_TRUE(logged("INFO session start (lang=en, mode=direkter Key)"));
}

}  // namespace
