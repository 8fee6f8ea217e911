// Microphone input: the default input device as signed 16-bit mono PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class AudioInput {
 public:
  // Called on the audio system's thread for every block; must not block.
  using Callback = std::function<void(const std::int16_t* samples, std::size_t frames)>;
  virtual ~AudioInput() = default;
  // Opens and starts the default input device at `sample_rate`, one channel, 16-bit samples, default
  // block size and latency. Throws platform::Error (kind "PortAudioError") when it cannot.
  virtual void open(int sample_rate, Callback cb) = 0;
  // Stops and closes the stream; harmless when none is open. Never throws. No callback runs after
  // it returns.
  virtual void close() noexcept = 0;
};

// PortAudio on the default input device.
std::unique_ptr<AudioInput> make_audio_input();

}  // namespace platform
