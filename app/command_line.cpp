#include "app/command_line.h"

#include <cstdio>
#include <exception>

#include "app/autostart.h"
#include "platform/control_socket.h"
#include "platform/error.h"
#include "platform/executable.h"

namespace dictate_app {
namespace {

constexpr const char* kUsage =
    "usage: talvona                               start the program\n"
    "       talvona ptt press|release|toggle      the hot key, from a desktop's key binding\n"
    "       talvona --autostart on|off            start at login, or no longer\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "talvona: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Hands a hot-key command to the running program.
int ptt(const std::string& word) {
  if (word != "press" && word != "release" && word != "toggle")
    return usage("unknown ptt command '" + word + "' (press, release or toggle)");
  std::string path;
  try {
    path = platform::control_socket_path(false);
    std::string answer = platform::send_control_command(path, word);
    if (answer == "ok") return 0;
    std::fprintf(stderr, "talvona: the program answered: %s\n", answer.c_str());
  } catch (const platform::Error& e) {
    if (e.kind() == "NotRunning")
      std::fprintf(stderr, "talvona: Talvona is not running (nothing answers at %s)\n", path.c_str());
    else
      std::fprintf(stderr, "talvona: %s\n", e.what());
  }
  return 1;
}

// Writes or removes the autostart entry for this very executable.
int autostart(const std::string& word) {
  if (word != "on" && word != "off") return usage("--autostart takes on or off");
  try {
    const std::string exe = platform::executable_path();
    if (word == "on" && exe.empty()) {
      std::fprintf(stderr, "talvona: cannot tell where the program lives\n");
      return 1;
    }
    set_autostart(word == "on", exe);
    std::printf("%s %s\n", word == "on" ? "wrote" : "removed", autostart_file().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talvona: autostart: %s\n", e.what());
    return 1;
  }
}

}  // namespace

std::optional<int> run_command_line(const std::vector<std::string>& args) {
  // Old macOS hands a program started from the Finder a process serial number: a normal start.
  if (args.empty() || args[0].rfind("-psn_", 0) == 0) return std::nullopt;
  if (args[0] == "ptt") {
    if (args.size() != 2) return usage("ptt takes one word: press, release or toggle");
    return ptt(args[1]);
  }
  if (args[0] == "--autostart") {
    if (args.size() != 2) return usage("--autostart takes on or off");
    return autostart(args[1]);
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown argument '" + args[0] + "'");
}

}  // namespace dictate_app
