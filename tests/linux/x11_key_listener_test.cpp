// The global key listener against a real X server: key presses made with XTest, as a keyboard
// would make them, must reach the callbacks with left and right modifiers told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/key_listener.h"
#include "platform/linux/desktop_linux.h"
#include "xvfb.h"

// clang-format off
// Xlib last: its macros (None, Bool, Status) clash with the test framework.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using platform::Key;
using namespace std::chrono_literals;

[[maybe_unused]] xvfb::Server* const server = xvfb::install();

// Every callback in order: true for a press, false for a release.
class Recorder {
 public:
  platform::KeyListener::Callback press() {
    return [this](Key k) { add(true, k); };
  }
  platform::KeyListener::Callback release() {
    return [this](Key k) { add(false, k); };
  }
  // The events once `n` have arrived, or what came within the time limit.
  std::vector<std::pair<bool, Key>> wait_for(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock l(m_);
    cv_.wait_for(l, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }

 private:
  void add(bool down, Key k) {
    std::lock_guard l(m_);
    events_.emplace_back(down, k);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, Key>> events_;
};

class X11KeyListener : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    listener_->stop();
    XCloseDisplay(dpy_);
  }
  void tap(unsigned keycode) {
    XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
    XSync(dpy_, False);
  }
  void start() { ASSERT_TRUE(listener_->start(rec_.press(), rec_.release())); }

  Display* dpy_ = nullptr;
  Recorder rec_;
  std::unique_ptr<platform::KeyListener> listener_ = platform::make_key_listener();
};

TEST_F(X11KeyListener, ReportsEveryNamedKeyWithLeftAndRightApart) {
  start();
  const std::vector<std::pair<unsigned, Key>> cases = {
      {108, Key::alt_r}, {64, Key::alt_l},   {134, Key::cmd_r},  {133, Key::cmd_l}, {105, Key::ctrl_r},
      {37, Key::ctrl_l}, {62, Key::shift_r}, {50, Key::shift_l}, {73, Key::f7},     {74, Key::f8},
      {75, Key::f9},     {76, Key::f10},     {38, Key::other},   {36, Key::other},
  };
  for (auto [keycode, key] : cases) {
    rec_.clear();
    tap(keycode);
    auto ev = rec_.wait_for(2);
    ASSERT_EQ(ev.size(), 2u) << "keycode " << keycode;
    EXPECT_EQ(ev[0], std::make_pair(true, key)) << "keycode " << keycode;
    EXPECT_EQ(ev[1], std::make_pair(false, key)) << "keycode " << keycode;
  }
}

TEST_F(X11KeyListener, HeldKeyReportsDownThenUpWithOtherKeysBetween) {
  start();
  XTestFakeKeyEvent(dpy_, 108, True, CurrentTime);
  XSync(dpy_, False);
  tap(38);
  XTestFakeKeyEvent(dpy_, 108, False, CurrentTime);
  XSync(dpy_, False);
  auto ev = rec_.wait_for(4);
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front(), std::make_pair(true, Key::alt_r));
  EXPECT_EQ(ev.back(), std::make_pair(false, Key::alt_r));
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::make_pair(true, Key::other)), ev.end());
}

// Layouts differ in what they call the keys: the right Alt stays right Alt when the layout makes
// it ISO_Level3_Shift (AltGr), and a key remapped while listening gets its new name.
TEST_F(X11KeyListener, FollowsTheLayoutButRightAltIsAlwaysRightAlt) {
  KeySym level3 = XK_ISO_Level3_Shift;
  XChangeKeyboardMapping(dpy_, 108, 1, &level3, 1);
  XSync(dpy_, False);
  start();
  tap(108);
  auto ev = rec_.wait_for(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], std::make_pair(true, Key::alt_r));

  KeySym f8 = XK_F8;
  XChangeKeyboardMapping(dpy_, 38, 1, &f8, 1);
  XSync(dpy_, False);
  // The listener learns of the change asynchronously; the next presses show the new name.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    rec_.clear();
    tap(38);
    auto e = rec_.wait_for(2);
    seen = e.size() == 2 && e[0] == std::make_pair(true, Key::f8);
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen) << "keycode 38 mapped to F8 is not reported as f8";
}

TEST_F(X11KeyListener, StopEndsListeningAndItCanStartAgain) {
  start();
  tap(108);
  ASSERT_EQ(rec_.wait_for(2).size(), 2u);
  auto t0 = std::chrono::steady_clock::now();
  listener_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  rec_.clear();
  tap(108);
  EXPECT_TRUE(rec_.wait_for(1, 300ms).empty()) << "a callback ran after stop";
  listener_->stop();  // a second stop is harmless

  start();
  tap(64);
  auto ev = rec_.wait_for(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], std::make_pair(true, Key::alt_l));
}

TEST_F(X11KeyListener, StopFromItsOwnCallbackDoesNotHang) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(listener_->start(
      [&](Key) {
        ++calls;
        listener_->stop();
      },
      nullptr));
  tap(108);
  tap(108);
  for (int i = 0; i < 100 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, 1);
}

TEST(X11KeyListenerNoDisplay, StartReportsFalse) {
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4999", 1);
  auto l = platform::make_key_listener();
  EXPECT_FALSE(l->start([](Key) {}, [](Key) {}));
  l->stop();
  setenv("DISPLAY", saved.c_str(), 1);
}

TEST(X11KeyForKeycode, SymbolDecidesAndEmptyKeysKeepTheirPlace) {
  using platform::desktop::key_for_keycode;
  EXPECT_EQ(key_for_keycode(108, XK_ISO_Level3_Shift), Key::alt_r);
  EXPECT_EQ(key_for_keycode(108, XK_Multi_key), Key::alt_r);
  EXPECT_EQ(key_for_keycode(66, XK_Control_L), Key::ctrl_l);  // Caps Lock made a Control key
  EXPECT_EQ(key_for_keycode(37, XK_Caps_Lock), Key::other);   // ... and Control made Caps Lock
  EXPECT_EQ(key_for_keycode(133, NoSymbol), Key::cmd_l);
  EXPECT_EQ(key_for_keycode(92, XK_ISO_Level3_Shift), Key::other);
}

}  // namespace
