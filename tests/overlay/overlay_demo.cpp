// Shows the overlay pill over a page of text on the current X display and saves a picture of the
// screen around it (the README's pictures; run under Xvfb with a compositor, see screenshots.sh).
//   overlay_demo <state> <out.png> [text]
// <state> is a dictation status word; the pill is ticked twenty times a second, as the program
// does, for one second before the picture is taken.
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string>

#include "overlay/hud.h"
#include "platform/qt/overlay_window_qt.h"

namespace {

// Something behind the pill: a light page with a few lines of text.
class Page : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(236, 239, 244));
    p.setPen(QColor(60, 64, 72));
    QFont f = font();
    f.setPixelSize(16);
    p.setFont(f);
    const char* lines[] = {
        "Dear Ms Berger,",
        "",
        "thank you for your message. I have attached the papers",
        "for Thursday's meeting; please look at the figures on",
        "page three above all, which changed since the last draft.",
    };
    // The last line ends up a little above the pill.
    int y = height() - 166 - 30 - 26 * 4;
    for (const char* l : lines) {
      p.drawText(QPoint(width() / 2 - 240, y), QString::fromUtf8(l));
      y += 26;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <state> <out.png> [text]\n", argv[0]);
    return 2;
  }
  const std::string state = argv[1], out = argv[2], text = argc > 3 ? argv[3] : "";
  QApplication app(argc, argv);

  Page page;
  page.setGeometry(QGuiApplication::primaryScreen()->geometry());
  page.show();

  hud::HUD overlay(&platform::make_overlay_window);
  if (!overlay.enabled()) {
    std::fprintf(stderr, "no overlay window\n");
    return 1;
  }
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    overlay.tick(state, text);
    if (++ticks < 20) return;
    timer.stop();
    // Let the compositor catch up before the picture.
    QTimer::singleShot(400, [&] {
      QScreen* s = QGuiApplication::primaryScreen();
      const QRect g = s->geometry();
      const int w = 560, h = 190;
      const QPixmap pic = s->grabWindow(0, g.x() + (g.width() - w) / 2, g.y() + g.height() - 166 - 110, w, h);
      app.exit(pic.save(QString::fromStdString(out), "PNG") ? 0 : 1);
    });
  });
  timer.start(50);
  return app.exec();
}
