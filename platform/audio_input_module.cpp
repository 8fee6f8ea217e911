// The microphone's PortAudio code lives in a module of its own (libtalvona_audio.so, built from
// audio_input_portaudio.cpp), loaded at the first opening: PortAudio brings ALSA, JACK and Berkeley
// DB with it, close to 1 MB resident for a program that may never record.
#include "platform/audio_input.h"
#include "platform/error.h"
#include "platform/module.h"

namespace platform {
namespace {

class ModuleAudioInput final : public AudioInput {
 public:
  ~ModuleAudioInput() override { close(); }

  void open(int sample_rate, Callback cb) override {
    if (!real_) {
      using Create = AudioInput* (*)();
      auto create =
          reinterpret_cast<Create>(module_symbol("libtalvona_audio.so", "talvona_audio_input_create"));
      if (!create) throw Error("PortAudioError", "the microphone module libtalvona_audio.so is missing");
      real_.reset(create());
    }
    real_->open(sample_rate, std::move(cb));
  }

  void close() noexcept override {
    if (real_) real_->close();
  }

 private:
  std::unique_ptr<AudioInput> real_;
};

}  // namespace

std::unique_ptr<AudioInput> make_audio_input() {
  return std::make_unique<ModuleAudioInput>();
}

}  // namespace platform
