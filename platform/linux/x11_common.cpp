#include "platform/linux/x11_common.h"

#include <mutex>

namespace platform::x11 {
namespace {

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

DisplayPtr open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_x_error);
  });
  return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace platform::x11
