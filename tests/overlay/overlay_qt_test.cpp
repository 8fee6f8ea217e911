// The overlay on its Qt window, rendered offscreen: where the window sits, how it behaves towards
// input and focus, and the pixels of the pill in each state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <memory>
#include <thread>

#include "overlay/hud.h"
#include "platform/qt/overlay_window_qt.h"

namespace {

using platform::OverlayWindowQt;

int argc_ = 1;
char arg0_[] = "overlay_qt_test";
char* argv_[] = {arg0_, nullptr};

// A colour check with a tolerance for antialiasing and 8-bit rounding.
::testing::AssertionResult near(const QColor& got, int r, int g, int b, int a, int tol = 3) {
  if (std::abs(got.red() - r) <= tol && std::abs(got.green() - g) <= tol && std::abs(got.blue() - b) <= tol &&
      std::abs(got.alpha() - a) <= tol)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got rgba(" << got.red() << "," << got.green() << "," << got.blue() << "," << got.alpha()
         << "), want rgba(" << r << "," << g << "," << b << "," << a << ")";
}

TEST(OverlayQtWithoutApplicationTest, TheOverlayIsDisabled) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(platform::make_overlay_window(), nullptr);
  hud::HUD h(&platform::make_overlay_window);
  EXPECT_FALSE(h.enabled());
  h.tick("recording");
  h.tick("transcribing", "slow");
  h.tick("idle");
  EXPECT_FALSE(h._visible);
}

class OverlayQtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  static void TearDownTestSuite() { app_.reset(); }

  void SetUp() override {
    hud_ = std::make_unique<hud::HUD>([this] {
      auto w = platform::make_overlay_window();
      win_ = dynamic_cast<OverlayWindowQt*>(w.get());
      return w;
    });
    ASSERT_TRUE(hud_->enabled());
    ASSERT_NE(win_, nullptr);
  }

  QImage shot() {
    QImage img;
    win_->render(img);
    return img;
  }

  static QRect screen() { return QGuiApplication::primaryScreen()->geometry(); }

  static std::unique_ptr<QApplication> app_;
  std::unique_ptr<hud::HUD> hud_;
  OverlayWindowQt* win_ = nullptr;
};

std::unique_ptr<QApplication> OverlayQtTest::app_;

TEST_F(OverlayQtTest, NoWindowOffTheMainThread) {
  bool made = true;
  std::thread([&] { made = platform::make_overlay_window() != nullptr; }).join();
  EXPECT_FALSE(made);
}

// The offscreen platform activates every window it shows; focus and clicks are checked on a real
// X server in overlay_x11_test.
TEST_F(OverlayQtTest, AClickThroughToolWindowThatNeverTakesTheFocus) {
  QWidget* w = win_->widget();
  const Qt::WindowFlags flags = w->windowFlags();
  for (Qt::WindowType f : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowTransparentForInput,
                           Qt::WindowDoesNotAcceptFocus}) {
    EXPECT_TRUE(flags.testFlag(f)) << f;
  }
  EXPECT_EQ(w->windowType(), Qt::Tool);
  EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_FALSE(w->isVisible()) << "built hidden";

  hud_->tick("recording");
  QApplication::processEvents();
  EXPECT_TRUE(w->isVisible());
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_TRUE(w->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));

  hud_->tick("idle");
  QApplication::processEvents();
  EXPECT_FALSE(w->isVisible());
}

TEST_F(OverlayQtTest, SitsAtTheBottomCentreAndRecentresWhenWidened) {
  const QRect s = screen();
  EXPECT_EQ(win_->widget()->geometry(),
            QRect(s.x() + (s.width() - 128) / 2, s.y() + s.height() - 120 - 46, 128, 46));
  const platform::Rect frame = win_->screen_frame();
  EXPECT_EQ(frame, (platform::Rect{double(s.x()), 0, double(s.width()), double(s.height())}));

  win_->set_frame(hud::pill_frame(frame, 194));
  EXPECT_EQ(win_->widget()->geometry(),
            QRect(s.x() + (s.width() - 194) / 2, s.y() + s.height() - 166, 194, 46));
}

TEST_F(OverlayQtTest, RecordingPixels) {
  hud_->tick("recording");
  const QImage img = shot();
  ASSERT_EQ(img.size(), QSize(128, 46));
  for (QPoint corner : {QPoint(0, 0), QPoint(127, 0), QPoint(0, 45), QPoint(127, 45)}) {
    EXPECT_EQ(img.pixelColor(corner).alpha(), 0) << "corner " << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(near(img.pixelColor(12, 23), 28, 28, 28, 240)) << "the pill";
  EXPECT_TRUE(near(img.pixelColor(51, 23), 255, 255, 255, 255)) << "the second bar";
  EXPECT_TRUE(near(img.pixelColor(57, 23), 28, 28, 28, 240)) << "between the bars";
  // At tick 1 the second bar is 20.8 high, the fourth 7.3: 7 pixels above the middle only the
  // second one is lit.
  EXPECT_TRUE(near(img.pixelColor(51, 16), 255, 255, 255, 255));
  EXPECT_TRUE(near(img.pixelColor(77, 16), 28, 28, 28, 240));
  EXPECT_TRUE(near(img.pixelColor(77, 23), 255, 255, 255, 255));
}

TEST_F(OverlayQtTest, ErrorPixels) {
  hud_->tick("error");
  const QImage img = shot();
  EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
  EXPECT_TRUE(near(img.pixelColor(20, 23), 204, 51, 51, 240)) << "red pill";
  EXPECT_TRUE(near(img.pixelColor(64, 23), 255, 255, 255, 255)) << "the cross's centre";
  EXPECT_TRUE(near(img.pixelColor(58, 29), 255, 255, 255, 255)) << "lower-left arm";
  EXPECT_TRUE(near(img.pixelColor(70, 17), 255, 255, 255, 255)) << "upper-right arm";
  EXPECT_TRUE(near(img.pixelColor(64, 15), 204, 51, 51, 240)) << "above the centre";
}

TEST_F(OverlayQtTest, DotsBrightenFromLeftToRight) {
  hud_->tick("transcribing");
  const QImage img = shot();
  // At tick 1 the dots' opacities are 0.69, 0.44 and 0.27: the first is brightest.
  const int a = img.pixelColor(46, 23).red(), b = img.pixelColor(64, 23).red(),
            c = img.pixelColor(82, 23).red();
  EXPECT_GT(a, b + 20);
  EXPECT_GT(b, c + 20);
  EXPECT_GT(c, 28 + 20);
  EXPECT_TRUE(near(img.pixelColor(55, 23), 28, 28, 28, 240)) << "between the dots";
}

TEST_F(OverlayQtTest, TextIsCentredWithRoomOnEachSide) {
  const char* msg = "Der Dienst braucht gerade etwas länger";
  const double tw = hud_->_text_width(msg);
  ASSERT_GT(tw, 128);
  hud_->tick("transcribing", msg);
  EXPECT_DOUBLE_EQ(hud_->_w, tw + 44);
  const QImage img = shot();
  ASSERT_EQ(img.width(), static_cast<int>(std::ceil(tw + 44)));
  int left = img.width(), right = -1, top = img.height(), bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (img.pixelColor(x, y).red() > 128) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  ASSERT_GE(right, 0) << "no text drawn";
  EXPECT_GE(left, 20);
  EXPECT_LE(right, img.width() - 20);
  EXPECT_NEAR(left, img.width() - 1 - right, 4) << "centred horizontally";
  EXPECT_NEAR(top, img.height() - 1 - bottom, 4) << "centred vertically";
  EXPECT_GT(bottom - top, 6) << "13.5-unit text";
  EXPECT_LT(bottom - top, 20);
}

TEST_F(OverlayQtTest, FiguresAreDrawnWithYUpwards) {
  QImage img(20, 46, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  platform::paint_figures(p, {platform::FilledRoundRect{{0, 0, 20, 10}, 0, 0, {1, 1, 1, 1}}}, 46);
  p.end();
  EXPECT_EQ(img.pixelColor(10, 40).alpha(), 255) << "the bottom row";
  EXPECT_EQ(img.pixelColor(10, 5).alpha(), 0) << "the top row";
}

}  // namespace
