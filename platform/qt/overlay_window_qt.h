// The overlay window on Qt 6 Widgets: a frameless, translucent tool window that stays on top,
// lets mouse input through and never takes the focus, painted from the overlay's figure list.
#pragma once

#include <QFont>
#include <QImage>
#include <QWidget>
#include <memory>

#include "platform/overlay_window.h"

class QPainter;
class QPaintDevice;

namespace platform {

// The overlay's font for painting on `device`: the system font, 13.5 units of the pill's
// coordinates high (13.5 device-independent pixels, as a point on the Mac's screen).
QFont overlay_font(const QPaintDevice& device);

// Paints `figures` with `p` on a surface `height` units high: figures have y upwards, Qt downwards.
void paint_figures(QPainter& p, const Figures& figures, double height);

class OverlayWidget : public QWidget {
 public:
  OverlayWidget();
  OverlayContent* content = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class OverlayWindowQt : public OverlayWindow {
 public:
  OverlayWindowQt();
  ~OverlayWindowQt() override;

  Rect screen_frame() override;
  void set_frame(const Rect& frame) override;
  void set_content(OverlayContent* content) override;
  void order_front() override;
  void order_out() override;
  void set_needs_display() override;
  Size text_size(std::string_view text) override;

  QWidget* widget() { return widget_.get(); }
  // Paints the content as the window would into `into` (resized to the window when needed),
  // transparent around the pill.
  void render(QImage& into);

 private:
  std::unique_ptr<OverlayWidget> widget_;
};

}  // namespace platform
