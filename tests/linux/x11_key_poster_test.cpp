// The key poster against a real X server: a small X client with the keyboard focus records the
// key presses that reach it, with the modifiers that were in effect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/key_poster.h"
#include "platform/linux/desktop_linux.h"
#include "xvfb.h"

// clang-format off
// Xlib last: its macros (None, Bool, Status) clash with the test framework.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] xvfb::Server* const server = xvfb::install();

struct Press {
  KeySym sym;
  unsigned state;  // modifier mask at the press
};

// A focused window that records the key presses it gets.
class X11KeyPoster : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  void TearDown() override { XCloseDisplay(dpy_); }

  // The presses that arrived until `limit` passed without a new event.
  std::vector<Press> presses(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Press> out;
    auto until = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == KeyPress) {
          out.push_back({XLookupKeysym(&ev.xkey, 0), ev.xkey.state});
          until = std::chrono::steady_clock::now() + quiet;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down, CurrentTime);
    XSync(dpy_, False);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST_F(X11KeyPoster, CommandShortcutsBecomeControlAndReturnIsPlain) {
  auto poster = platform::make_key_poster();
  struct Case {
    int mac_keycode;
    bool command;
    KeySym sym;
    unsigned state;
  };
  for (Case c :
       {Case{9, true, XK_v, ControlMask}, Case{8, true, XK_c, ControlMask}, Case{36, false, XK_Return, 0u}}) {
    poster->post(c.mac_keycode, c.command);
    auto got = presses();
    std::vector<KeySym> syms;
    for (auto& p : got) syms.push_back(p.sym);
    // With Command, the Control key goes down first.
    std::vector<KeySym> want =
        c.command ? std::vector<KeySym>{XK_Control_L, c.sym} : std::vector<KeySym>{c.sym};
    ASSERT_EQ(syms, want) << "key code " << c.mac_keycode;
    EXPECT_EQ(got.back().state, c.state) << "key code " << c.mac_keycode;
  }
  EXPECT_THROW(poster->post(0, false), platform::Error);
}

// The hot key is often still down when the text is ready: the paste waits for it to go up, so
// that Ctrl+V does not arrive as Ctrl+Alt+V.
TEST_F(X11KeyPoster, WaitsUntilTheHeldModifierIsReleased) {
  auto poster = platform::desktop::make_x11_key_poster(3000ms);
  key(XK_Alt_L, true);
  presses(50ms);
  std::thread release([&] {
    std::this_thread::sleep_for(400ms);
    Display* d = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_L), False, CurrentTime);
    XCloseDisplay(d);
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(poster->post(9, true));
  auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 2500ms);
  auto got = presses();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().sym, XK_v);
  EXPECT_EQ(got.back().state, static_cast<unsigned>(ControlMask));
}

// A modifier that stays down would turn Ctrl+V into Ctrl+Shift+V, which some applications take as
// paste: posting it and then reporting a failure would restore nothing and still paste. Nothing goes
// out, and the failure is reported.
TEST_F(X11KeyPoster, PostsNothingAndReportsWhenTheModifierStaysDown) {
  auto poster = platform::desktop::make_x11_key_poster(200ms);
  key(XK_Shift_R, true);
  presses(50ms);
  auto t0 = std::chrono::steady_clock::now();
  try {
    poster->post(9, true);
    ADD_FAILURE() << "no error although Shift_R stayed down";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), "Timeout");
    EXPECT_NE(std::string(e.what()).find("Shift_R"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  auto got = presses();
  key(XK_Shift_R, false);
  EXPECT_TRUE(got.empty()) << got.size() << " key presses reached the window";
  // Once the hand lets go, the same poster pastes again.
  presses(50ms);
  EXPECT_NO_THROW(poster->post(9, true));
  got = presses();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().sym, XK_v);
  EXPECT_EQ(got.back().state, static_cast<unsigned>(ControlMask));
}

TEST(X11KeyPosterNoDisplay, PostThrows) {
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4999", 1);
  auto poster = platform::make_key_poster();
  EXPECT_THROW(poster->post(9, true), platform::Error);
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
