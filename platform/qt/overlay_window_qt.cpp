#include "platform/qt/overlay_window_qt.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QThread>
#include <cmath>
#include <stdexcept>

#include "platform/qt/x11_workspaces.h"

namespace platform {

namespace {

constexpr double kFontSize = 13.5;

QColor to_qcolor(const Color& c) {
  return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                          static_cast<float>(c.a));
}

QScreen& main_screen() {
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) throw std::runtime_error("no main screen");
  return *s;
}

// Screen coordinates with y upwards have their origin at the main screen's lower-left corner.
double flip_y(const QRect& main, double y, double h) {
  return main.y() + main.height() - y - h;
}

}  // namespace

QFont overlay_font(const QPaintDevice& device) {
  QFont f = QApplication::font();
  const int dpi = device.logicalDpiY() > 0 ? device.logicalDpiY() : 96;
  f.setPointSizeF(kFontSize * 72.0 / dpi);
  return f;
}

void paint_figures(QPainter& p, const Figures& figures, double height) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  for (const Figure& fig : figures) {
    if (const auto* r = std::get_if<FilledRoundRect>(&fig)) {
      QPainterPath path;
      path.addRoundedRect(QRectF(r->rect.x, height - r->rect.y - r->rect.h, r->rect.w, r->rect.h), r->rx,
                          r->ry);
      p.fillPath(path, to_qcolor(r->fill));
    } else if (const auto* s = std::get_if<StrokedPath>(&fig)) {
      QPainterPath path;
      for (const auto& line : s->lines) {
        for (size_t i = 0; i < line.size(); ++i) {
          const QPointF pt(line[i].x, height - line[i].y);
          if (i == 0) {
            path.moveTo(pt);
          } else {
            path.lineTo(pt);
          }
        }
      }
      p.strokePath(path, QPen(to_qcolor(s->color), s->width, Qt::SolidLine,
                              s->round_cap ? Qt::RoundCap : Qt::FlatCap, Qt::RoundJoin));
    } else if (const auto* t = std::get_if<Text>(&fig)) {
      p.setFont(overlay_font(*p.device()));
      p.setPen(to_qcolor(t->color));
      const QRectF box(t->box.x, height - t->box.y - t->box.h, t->box.w, t->box.h);
      p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, QString::fromUtf8(t->text));
    }
  }
}

// ---- the widget ----

OverlayWidget::OverlayWidget()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void OverlayWidget::paintEvent(QPaintEvent*) {
  if (!content) return;
  try {
    const Figures figures = content->paint();
    QPainter p(this);
    paint_figures(p, figures, height());
  } catch (...) {
    // A failed redraw leaves the window as it is.
  }
}

// ---- the window ----

OverlayWindowQt::OverlayWindowQt() : widget_(std::make_unique<OverlayWidget>()) {}

OverlayWindowQt::~OverlayWindowQt() = default;

Rect OverlayWindowQt::screen_frame() {
  const QRect g = main_screen().geometry();
  return {static_cast<double>(g.x()), flip_y(g, g.y(), g.height()), static_cast<double>(g.width()),
          static_cast<double>(g.height())};
}

void OverlayWindowQt::set_frame(const Rect& frame) {
  const QRect main = main_screen().geometry();
  // Window geometry is in whole pixels: the width rounds up so that the pill is never cut.
  const int w = static_cast<int>(std::ceil(frame.w - 1e-9));
  const int h = static_cast<int>(std::ceil(frame.h - 1e-9));
  widget_->setGeometry(static_cast<int>(std::lround(frame.x)),
                       static_cast<int>(std::lround(flip_y(main, frame.y, frame.h))), w, h);
  if (widget_->isVisible()) widget_->repaint();
}

void OverlayWindowQt::set_content(OverlayContent* content) {
  widget_->content = content;
  widget_->update();
}

void OverlayWindowQt::order_front() {
  // The pill follows the user to every workspace. Window managers drop these hints when a window
  // is withdrawn, so they are set again before each map.
  if (!widget_->isVisible()) {
    if (auto* x = qApp->nativeInterface<QNativeInterface::QX11Application>())
      x11::show_on_every_workspace(x->display(), static_cast<unsigned long>(widget_->winId()));
  }
  widget_->show();
  widget_->raise();
}

void OverlayWindowQt::order_out() {
  widget_->hide();
}

void OverlayWindowQt::set_needs_display() {
  widget_->update();
}

Size OverlayWindowQt::text_size(std::string_view text) {
  const QFontMetricsF m(overlay_font(*widget_), widget_.get());
  return {m.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))),
          m.height()};
}

void OverlayWindowQt::render(QImage& into) {
  if (into.size() != widget_->size() || into.format() != QImage::Format_ARGB32_Premultiplied) {
    into = QImage(widget_->size(), QImage::Format_ARGB32_Premultiplied);
  }
  into.fill(Qt::transparent);
  widget_->render(&into, QPoint(), QRegion(), QWidget::DrawChildren);
}

std::unique_ptr<OverlayWindow> make_overlay_window() {
  try {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread() || !QGuiApplication::primaryScreen())
      return nullptr;
    return std::make_unique<OverlayWindowQt>();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace platform
