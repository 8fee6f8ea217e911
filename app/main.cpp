// The program's entry.
#include "app/main.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "platform/desktop.h"

int main() {
  // Without a desktop there is nothing to paste into and no menu to show: say so and stop.
  if (auto why = platform::desktop_unavailable()) {
    std::fprintf(stderr, "talvona: %s\n", why->c_str());
    return 1;
  }
  // What loading the core does: the log and the settings.
  dictate_rt::log_setup();
  dictate_rt::load_config();
  int code = dictate_app::main();
  // Quitting ends the program with its detached threads still running: leave at once, without
  // tearing down the state they use.
  std::fflush(nullptr);
  std::_Exit(code);
}
