// Start at login on a freedesktop desktop: the autostart entry ~/.config/autostart/talvona.desktop.
#pragma once

#include <filesystem>
#include <string>

namespace dictate_app {

// $XDG_CONFIG_HOME/autostart/talvona.desktop (by default under ~/.config).
std::filesystem::path autostart_file();

// The entry that starts `exe` at login.
std::string autostart_entry(const std::string& exe);

// `exe` as one argument of a desktop entry's Exec key: quoted when it holds a space or another
// reserved character, with the escapes the desktop entry format asks for.
std::string desktop_exec_argument(const std::string& exe);

// Writes the entry (atomically: a login never sees half a file) for `exe`, or removes it. Throws
// std::system_error when that fails; removing a missing entry is no failure.
void set_autostart(bool on, const std::string& exe);

}  // namespace dictate_app
