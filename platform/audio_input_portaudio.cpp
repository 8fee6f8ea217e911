// The microphone through PortAudio's default input device. On Linux a module of its own, loaded at
// the first opening (audio_input_module.cpp).
#include <portaudio.h>

#include <cstdlib>
#include <mutex>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include "platform/audio_input.h"
#include "platform/error.h"

namespace platform {
namespace {

void check(PaError err) {
  if (err != paNoError) throw Error("PortAudioError", Pa_GetErrorText(err));
}

#ifdef __linux__
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}
#endif

// Setting up PortAudio probes every host interface, and on a machine without a sound card or a
// JACK server ALSA and JACK write a score of lines about it to standard error at every opening.
// A real failure still reaches the caller as a PortAudioError.
void quiet_sound_libraries() {
#ifdef __linux__
  snd_lib_error_set_handler(&quiet_alsa);
  ::setenv("JACK_NO_START_SERVER", "1", 0);  // probing must not start a JACK server
  jack_set_error_function(&quiet_jack);
  jack_set_info_function(&quiet_jack);
#endif
}

// PortAudio is set up once per process, on the first opening, and stays up: setting it up scans
// the devices, which takes longer than a key press should wait.
void ensure_initialized() {
  static std::once_flag once;
  static PaError result = paNoError;
  std::call_once(once, [] {
    quiet_sound_libraries();
    result = Pa_Initialize();
  });
  check(result);
}

class PortAudioInput final : public AudioInput {
 public:
  ~PortAudioInput() override { close(); }

  void open(int sample_rate, Callback cb) override {
    close();
    ensure_initialized();
    cb_ = std::move(cb);
    PaStream* s = nullptr;
    check(
        Pa_OpenDefaultStream(&s, 1, 0, paInt16, sample_rate, paFramesPerBufferUnspecified, &on_block, this));
    PaError err = Pa_StartStream(s);
    if (err != paNoError) {
      Pa_CloseStream(s);
      check(err);
    }
    stream_ = s;
  }

  void close() noexcept override {
    if (!stream_) return;
    Pa_StopStream(stream_);  // waits for a callback that is running
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* self) {
    auto* me = static_cast<PortAudioInput*>(self);
    if (input && me->cb_) me->cb_(static_cast<const std::int16_t*>(input), frames);
    return paContinue;
  }

  PaStream* stream_ = nullptr;
  Callback cb_;
};

}  // namespace

#ifdef TALVONA_AUDIO_MODULE
}  // namespace platform

// The module's one entry point, looked up by name when it is loaded (audio_input_module.cpp).
extern "C" __attribute__((visibility("default"))) platform::AudioInput* talvona_audio_input_create() {
  return new platform::PortAudioInput();
}
#else
std::unique_ptr<AudioInput> make_audio_input() {
  return std::make_unique<PortAudioInput>();
}

}  // namespace platform
#endif
