// Turning uploaded audio into text and cleaning text, without the network.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// Audio that cannot be read: not a WAV/MPEG-4 file, a broken header, a codec we do not take.
struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 16-bit mono PCM at 16,000 samples per second.
using Pcm = std::vector<std::int16_t>;

// Decodes an upload by its content type ("audio/wav" or "audio/mp4"; parameters after ';' are
// ignored) into 16 kHz mono PCM, resampling and mixing down as needed. WAV is read directly;
// MPEG-4 (AAC) is decoded in process with FFmpeg's libraries. Throws AudioError.
Pcm decode_audio(std::string_view bytes, std::string_view content_type);
// The WAV reader alone (RIFF/WAVE, 16-bit PCM, any rate and channel count).
Pcm decode_wav(std::string_view bytes);

// One utterance recognised while it is spoken: audio goes in piece by piece, the best guess so far
// comes out after each piece. Not thread-safe: one caller at a time, in the order of the audio.
class SpeechStream {
 public:
  virtual ~SpeechStream() = default;
  // Adds the next piece of audio; the hypothesis over everything fed so far.
  virtual std::string feed(std::span<const std::int16_t> pcm) = 0;
  // Ends the utterance: its final text, the same the engine's transcribe() gives for all the audio
  // fed. Nothing may be fed afterwards.
  virtual std::string finish() = 0;
};

// Speech to text. transcribe() blocks and is safe to call from several threads at once.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // `lang` is the two-letter code the program sent, or empty.
  virtual std::string transcribe(std::span<const std::int16_t> pcm, const std::string& lang) = 0;
  // Whether open_stream() can recognise speech while it arrives.
  virtual bool can_stream() const { return false; }
  // A stream for one utterance, or null when this engine cannot stream. May block until the engine
  // has room for it (it shares the engine's decoders with transcribe()).
  virtual std::unique_ptr<SpeechStream> open_stream(const std::string& /*lang*/) { return nullptr; }
};

// The offline engine: pocketsphinx with the US English model, `decoders` warm decoders (each
// costs about 0.8 s and 100 MB to start; they start in the background, and a call waits for a
// free one). `model_dir` empty: the model that pocketsphinx was installed with. Its streams take a
// decoder from the same pool and give it back when they are destroyed.
std::unique_ptr<Transcriber> make_offline_transcriber(unsigned decoders, std::string model_dir = {});

// The offline clean-up: drops hesitation sounds (with their commas), collapses a word said twice
// in a row, capitalises the first letter and ends with a full stop. Never adds, reorders or
// translates words.
std::string offline_clean(std::string_view text);

// Text to speech, offline: espeak-ng speaks, FFmpeg's libmp3lame encoder makes MP3 of it.
struct SpeechError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 16-bit mono samples at their rate.
struct Speech {
  std::vector<std::int16_t> samples;
  int rate = 0;
};

// The espeak-ng voice of one of the program's fixed voice identifiers, or of a language code
// (de, en, fr, it, es, pl); nothing for anything else.
std::optional<std::string> speech_voice_for_id(std::string_view id);
std::optional<std::string> speech_voice_for_lang(std::string_view lang);

// Speaks UTF-8 `text` with an espeak-ng voice ("de", "fr+f3", ...). espeak-ng keeps global state,
// so calls from several threads take turns. Throws SpeechError.
Speech synthesize(std::string_view text, const std::string& voice);
// MP3 (MPEG-1/2 layer III, mono, 64 kbit/s) of the samples, made in memory. Throws SpeechError.
std::string encode_mp3(const Speech& speech);

}  // namespace backend
