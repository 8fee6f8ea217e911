// The machinery every dictation runs on: the worker's event loop, the audio queue, the complete
// recording, the microphone, the dictation status and the sound cues. No Asio in here; session code
// that needs the loop includes core/worker_loop.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class AudioInput;
class Sounds;
}  // namespace platform

namespace dictate_rt {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double TAIL_GRACE = 0.35;
inline constexpr double ERROR_CLEAR_SECS = 1.6;

// True from the start of a dictation until its worker task has finished with it.
extern std::atomic<bool> _processing;
// While true, the audio callback appends to the complete recording.
extern std::atomic<bool> _rec_active;

// The dictation status: "idle", "recording", "transcribing" or "error", with the time it was set.
struct Status {
  std::string word;
  double since = 0;
};
Status status();  // read as one unit
void _status(std::string_view s);
// Tests: how long an "error" shows before it falls back to "idle" (default ERROR_CLEAR_SECS).
void _set_error_clear_secs(double secs);

// The worker thread's body: creates LOOP and AUDIO_Q, sets ready, runs forever.
void _run_loop();
// Waits at most `secs` for the worker to be ready.
bool wait_ready(double secs);
// Starts _run_loop on a detached thread (once) and waits for it as the shell does.
bool start_worker(double wait_secs = 5.0);

void _audio_cb(const std::int16_t* samples, std::size_t frames);
void open_stream();  // throws platform::Error when the microphone cannot be opened
void close_stream() noexcept;
void play(std::string_view name);

void start_session();
void stop_session();

// The complete recording of the current dictation (read after COMMIT has arrived).
std::string rec_buf();
// The bytes of the recording from `from` on that have arrived so far (read while recording).
std::string rec_since(std::size_t from);

// Which microphone and sounds the core uses (default: this platform's). Set before the first use.
void set_audio_input(std::shared_ptr<platform::AudioInput> in);
void set_sounds(std::shared_ptr<platform::Sounds> s);

}  // namespace dictate_rt
