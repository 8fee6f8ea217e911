// Kept recordings: a dictation's audio is written as a WAV payload to "~/.talvona/recordings/"
// before its batch upload, removed when the dictation ends with text and kept when it ends lost, so
// that the menu can offer to retry it. Nothing here blocks a dictation: a write that fails logs a
// WARNING and the dictation goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictate_rt {

inline constexpr std::size_t KEPT_MAX_FILES = 20;
inline constexpr std::uintmax_t KEPT_MAX_BYTES = 200ull * 1000 * 1000;  // 200 MB

struct KeptRecording {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;  // the file's size, header included
  double secs = 0;           // the length of its audio
};

// The folder (default "~/.talvona/recordings"); tests point it elsewhere. An empty path restores
// the default.
std::filesystem::path recordings_dir();
void set_recordings_dir(std::filesystem::path dir);

// The kept recordings, newest first. Empty when the folder is missing or unreadable.
std::vector<KeptRecording> kept_recordings();

// Writes `pcm` as a WAV payload to a new file named after the local date and time (folder 0700,
// file 0600), then drops the oldest files beyond KEPT_MAX_FILES or KEPT_MAX_BYTES. Returns the
// file's path, or an empty path when it could not be written (a WARNING is logged). Never throws.
std::filesystem::path keep_recording(std::string_view pcm);

// Removes a kept recording; an empty path does nothing. Never throws (a failure logs a WARNING).
void drop_recording(const std::filesystem::path& path);

// The PCM audio of a kept recording's WAV payload: nothing when the file cannot be read, the empty
// text when it is not a WAV payload of this program.
std::optional<std::string> read_recording(const std::filesystem::path& path);

// Changes with every recording kept or dropped by this process, so the menu knows when to look.
std::uint64_t recordings_generation();

// "m:ss" of a length in seconds, rounded to whole seconds.
std::string minutes_seconds(double secs);

// Runs the newest kept recording through the dictation's batch path on the worker (clean-up and
// auto-Enter as set, paste, sound, log with src=retry); on success its file is removed. Returns at
// once; false when nothing was started (a dictation or a retry runs, or there is no worker). A
// dictation pressed for meanwhile is dropped as any press is while `_processing` is set.
bool start_retry();

}  // namespace dictate_rt
