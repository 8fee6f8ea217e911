#include "core/control.h"

#include "core/controller.h"
#include "core/settings.h"

namespace dictate_rt {

std::string control_command(const std::string& line) {
  const platform::Key hot_key = PTT_KEY.load();
  if (line == "press") {
    on_press(hot_key);
  } else if (line == "release") {
    on_release(hot_key);
  } else if (line == "toggle") {
    on_press(hot_key);
    on_release(hot_key);
  } else {
    return "error: unknown command (press, release or toggle)";
  }
  return "ok";
}

}  // namespace dictate_rt
