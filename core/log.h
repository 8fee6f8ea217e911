// The program's one log file and its console progress lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dictate_rt {

// Sets up the rotating log at its platform place (macOS ~/Library/Logs/Talvona.log, Linux
// $XDG_STATE_HOME/talvona/Talvona.log). Runs once; when it fails the program runs without a log.
void log_setup();
// The same at a given file (tests, or a second setup replaces the first).
void log_setup(const std::filesystem::path& file);
// Where the log goes on this platform.
std::filesystem::path default_log_path();

void log_info(std::string_view msg);
void log_warning(std::string_view msg);

// Writes `text` to standard output as it stands (carriage returns included) and flushes.
void console(std::string_view text);

// Test support: keeps the lines logged from now on, as "INFO message" / "WARNING message".
void log_capture_start();
std::vector<std::string> log_captured();

}  // namespace dictate_rt
