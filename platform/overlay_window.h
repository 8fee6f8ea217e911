// The status overlay's window and painter: a small borderless pill window that floats above other
// windows, lets every mouse click through, never takes the keyboard focus and is painted from a
// short list of figures. Coordinates are in points with the origin at the bottom left and y growing
// upwards, both for the screen (origin at the lower-left corner of the main screen) and for the
// figures (origin at the lower-left corner of the window's content).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  double w = 0;
  double h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Components between 0 and 1, not premultiplied.
struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

// A filled rectangle with elliptic corners of radii rx and ry.
struct FilledRoundRect {
  Rect rect;
  double rx = 0;
  double ry = 0;
  Color fill;
};

// Open polylines stroked with one pen. `round_cap` gives every line end a half circle.
struct StrokedPath {
  std::vector<std::vector<Point>> lines;
  double width = 1;
  bool round_cap = false;
  Color color;
};

// One line of text in the overlay's font, unwrapped, laid into `box`: its lower-left corner and
// the size that OverlayWindow::text_size reported for it.
struct Text {
  std::string text;  // UTF-8
  Rect box;
  Color color;
};

using Figure = std::variant<FilledRoundRect, StrokedPath, Text>;
using Figures = std::vector<Figure>;

// What the window shows: asked for its figures whenever the window repaints.
class OverlayContent {
 public:
  virtual ~OverlayContent() = default;
  virtual Figures paint() = 0;
};

// Every call may throw when the windowing system fails; callers guard them.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // The main screen's full frame (panels and docks included). Throws when there is no screen.
  virtual Rect screen_frame() = 0;
  // Moves and resizes the window's content to `frame` (screen coordinates) and repaints at once.
  virtual void set_frame(const Rect& frame) = 0;
  // The content that paints the window; not owned, and must outlive the window or be replaced.
  virtual void set_content(OverlayContent* content) = 0;
  // Brings the window in front of other windows without activating the program.
  virtual void order_front() = 0;
  virtual void order_out() = 0;
  // Asks for a repaint soon (coalesced with other requests).
  virtual void set_needs_display() = 0;
  // Width and line height of `text` in the overlay's font: the system font at 13.5 points.
  virtual Size text_size(std::string_view text) = 0;
};

// The windowing system's overlay window, not yet shown and without content; null when this
// process cannot make one (no windowing system, no application object, not on the main thread).
// Never throws. Linux: Qt 6 Widgets (needs a QApplication); macOS: AppKit.
std::unique_ptr<OverlayWindow> make_overlay_window();

}  // namespace platform
