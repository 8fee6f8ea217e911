// The program's commands beside its normal start: `talvona ptt press|release|toggle` for a
// desktop's key bindings, and `talvona --autostart on|off`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dictate_app {

// Runs the command that `args` (the arguments after the program's name) name, printing to
// standard error what went wrong, and returns its exit status: 0 done, 1 failed (no program
// running, say), 2 not a command this program knows. Nothing when `args` is empty: start normally.
std::optional<int> run_command_line(const std::vector<std::string>& args);

}  // namespace dictate_app
