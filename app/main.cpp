// The program's entry.
#include "app/main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/desktop.h"
#include "service/digest.h"
#ifndef __APPLE__
#include "platform/qt/digest_qt.h"
#endif

int main(int argc, char** argv) {
  // Helpers fed through pipes may end before they read everything: a write then fails with EPIPE,
  // which the callers handle, rather than ending the program.
  std::signal(SIGPIPE, SIG_IGN);
#ifndef __APPLE__
  // The identity's digest from Qt, mapped anyway: OpenSSL waits for the first TLS call.
  device::use_sha256(platform::qt_sha256);
#endif
  // A command (`talvona ptt press`, ...) does its work and ends without a desktop of its own.
  if (auto code = dictate_app::run_command_line(std::vector<std::string>(argv + 1, argv + argc)))
    return *code;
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
