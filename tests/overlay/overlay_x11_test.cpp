// The overlay on a real X server (a private Xvfb, with the xcompmgr compositor): clicks on the pill
// reach the window beneath it, showing it leaves the keyboard focus where it was, and its rounded
// ends let the window beneath show through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "overlay/hud.h"
#include "platform/qt/overlay_window_qt.h"
#include "x11_input.h"

namespace {

constexpr int kScreenW = 1024, kScreenH = 768;
// The pill's centre in X coordinates (y downwards).
constexpr int kPillX = kScreenW / 2, kPillY = kScreenH - 120 - 23;
const QColor kBackdrop(255, 255, 0);

bool on_path(const char* prog) {
  const std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Runs the event loop until `done` holds or `secs` have passed.
bool wait_for(const std::function<bool()>& done, double secs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A full-screen window of one colour that counts the mouse presses it receives.
class Backdrop : public QWidget {
 public:
  int presses = 0;
  QPoint last_press;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), kBackdrop); }
  void mousePressEvent(QMouseEvent* e) override {
    ++presses;
    last_press = e->globalPosition().toPoint();
  }
};

class OverlayX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("Xvfb")) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                   std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24", "-nolisten", "tcp"},
                  fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return stop(xvfb_);
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (on_path("xcompmgr")) compositor_ = spawn({"xcompmgr"});
    static int argc = 1;
    static char arg0[] = "overlay_x11_test";
    static char* argv[] = {arg0, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  static void TearDownTestSuite() {
    app_.reset();
    stop(compositor_);
    stop(xvfb_);
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no Xvfb";
    backdrop_ = std::make_unique<Backdrop>();
    backdrop_->setGeometry(0, 0, kScreenW, kScreenH);
    backdrop_->show();
    ASSERT_TRUE(
        wait_for([&] { return backdrop_->windowHandle() && backdrop_->windowHandle()->isExposed(); }));
    hud_ = std::make_unique<hud::HUD>(&platform::make_overlay_window);
    ASSERT_TRUE(hud_->enabled());
    overlay_ = static_cast<platform::OverlayWindowQt*>(hud_->_win.get())->widget();
  }
  void TearDown() override {
    hud_.reset();
    backdrop_.reset();
  }

  void show_pill(const char* state) {
    hud_->tick(state);
    ASSERT_TRUE(wait_for([&] { return overlay_->windowHandle() && overlay_->windowHandle()->isExposed(); }));
  }

  static std::unique_ptr<QApplication> app_;
  static pid_t xvfb_, compositor_;
  static std::string display_;
  std::unique_ptr<Backdrop> backdrop_;
  std::unique_ptr<hud::HUD> hud_;
  QWidget* overlay_ = nullptr;
};

std::unique_ptr<QApplication> OverlayX11Test::app_;
pid_t OverlayX11Test::xvfb_ = -1;
pid_t OverlayX11Test::compositor_ = -1;
std::string OverlayX11Test::display_;

TEST_F(OverlayX11Test, AClickOnThePillGoesToTheWindowBeneath) {
  show_pill("recording");
  ASSERT_EQ(overlay_->geometry(), QRect(kPillX - 64, kPillY - 23, 128, 46));
  ASSERT_TRUE(x11_input::click(display_.c_str(), kPillX, kPillY));
  EXPECT_TRUE(wait_for([&] { return backdrop_->presses > 0; }, 3));
  EXPECT_EQ(backdrop_->last_press, QPoint(kPillX, kPillY));
}

TEST_F(OverlayX11Test, ShowingThePillLeavesTheFocusWhereItWas) {
  backdrop_->activateWindow();
  ASSERT_TRUE(wait_for([&] { return QGuiApplication::focusWindow() == backdrop_->windowHandle(); }));
  show_pill("transcribing");
  hud_->tick("transcribing");
  wait_for([] { return false; }, 0.3);
  EXPECT_EQ(QGuiApplication::focusWindow(), backdrop_->windowHandle());
  EXPECT_EQ(x11_input::focus_window(display_.c_str()), backdrop_->winId());

  // Not even when asked to.
  overlay_->activateWindow();
  wait_for([] { return false; }, 0.3);
  EXPECT_EQ(QGuiApplication::focusWindow(), backdrop_->windowHandle());
  EXPECT_EQ(x11_input::focus_window(display_.c_str()), backdrop_->winId());
}

// The pill shows on every workspace, as it stays above every window: the window manager reads both
// hints when the window is mapped, and drops them when it is withdrawn, so each showing carries them.
TEST_F(OverlayX11Test, ThePillAsksToBeOnEveryWorkspace) {
  for (int showing = 0; showing < 2; ++showing) {
    show_pill("recording");
    const unsigned long w = overlay_->winId();
    const auto states = x11_input::atom_names(display_.c_str(), w, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_STICKY"), states.end()) << showing;
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end()) << showing;
    EXPECT_EQ(x11_input::cardinal(display_.c_str(), w, "_NET_WM_DESKTOP"), 0xFFFFFFFFLL) << showing;
    hud_->tick("idle");
    ASSERT_TRUE(wait_for([&] { return !overlay_->isVisible(); }));
  }
}

TEST_F(OverlayX11Test, TheRoundedEndsShowTheWindowBeneath) {
  if (compositor_ <= 0) GTEST_SKIP() << "no xcompmgr";
  show_pill("error");
  QScreen* screen = QGuiApplication::primaryScreen();
  const auto close_to = [](QColor c, int r, int g, int b) {
    return std::abs(c.red() - r) <= 4 && std::abs(c.green() - g) <= 4 && std::abs(c.blue() - b) <= 4;
  };
  QImage shot;
  // The compositor paints a moment after the window; the picture settles.
  const bool settled = wait_for([&] {
    hud_->tick("error");
    shot = screen->grabWindow(0, kPillX - 64, kPillY - 23, 128, 46).toImage();
    return close_to(shot.pixelColor(0, 0), 255, 255, 0) && close_to(shot.pixelColor(12, 23), 207, 63, 48);
  });
  EXPECT_TRUE(settled) << "corner " << shot.pixelColor(0, 0).name().toStdString() << ", pill "
                       << shot.pixelColor(12, 23).name().toStdString();
}

}  // namespace
