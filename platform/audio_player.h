// Playing an MP3 file through a player program, one child process per file, that the program can
// stop again by its process id.
//
// macOS: afplay, the system's own player.
// Linux: ffplay -nodisp -autoexit, else mpg123, else pw-play. ffplay comes first because FFmpeg is
// already what the program's back end and its tools use (the ffmpeg package), it decodes every MP3
// variant a speech endpoint may send, it plays through whichever sound server the desktop runs
// (PipeWire, PulseAudio or plain ALSA, by SDL), and with -autoexit it ends with the file, so its
// end is a reliable moment to remove the file. mpg123 plays MP3 as well but is seldom installed;
// pw-play needs PipeWire and reads MP3 only through a libsndfile built with MP3 support.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One running player.
class Playback {
 public:
  virtual ~Playback() = default;
  // True until the player has ended.
  virtual bool running() = 0;
  // Asks the player to end (SIGTERM to that process, or to its process group when it leads one).
  // Nothing happens once it has ended: a process id is never signalled after it was reaped.
  virtual void stop() = 0;
};

class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  // Starts playing `file` with the player's output discarded and returns at once. With
  // `own_session` the player leads a session and process group of its own (setsid). `on_end` runs
  // once, on a thread of its own, after the player has ended, whether by itself or stopped.
  // Nothing when no player could be started; `on_end` is then never called.
  virtual std::shared_ptr<Playback> play(const std::filesystem::path& file, bool own_session,
                                         std::function<void()> on_end) = 0;
};

// The player of this platform (see above); when none is installed every play() gives nothing.
std::unique_ptr<AudioPlayer> make_audio_player();
// A player that runs `command` with the file's path appended (argv[0] looked up on PATH).
std::unique_ptr<AudioPlayer> make_command_player(std::vector<std::string> command);
// The command make_audio_player() uses here, or nothing when no player is installed.
std::optional<std::vector<std::string>> audio_player_command();

}  // namespace platform
