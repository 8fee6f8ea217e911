// Speech to text and text clean-up through a named provider: "talvona" (the service back end, with
// the device identity as key) or "openai", "gemini", "elevenlabs" (called directly with the user's
// own key). The dispatchers never fail and nothing here writes to the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace providers {

using std::chrono::milliseconds;

// The instruction every clean-up sends (486 characters, UTF-8).
extern const std::string_view CLEAN_SYSTEM;
// The Gemini transcription prompt.
extern const std::string_view GEMINI_STT_PROMPT;

// Time budgets per call.
inline constexpr milliseconds STT_TIMEOUT{180'000};
inline constexpr milliseconds CLEAN_TIMEOUT{30'000};
inline constexpr milliseconds VERIFY_TIMEOUT{12'000};
inline constexpr milliseconds COMPRESS_LIMIT{30'000};  // the whole conversion run

// AAC at 24,000 bits per second in an MPEG-4 file, encoded piece by piece while the audio arrives,
// so that at the end only the last piece is left to encode. Feeding it the PCM audio in any split
// gives the same file as feeding it whole. Used from one thread at a time.
class AacStream {
 public:
  // Bounds the memory one file may take; an encoder whose output would pass it fails.
  static constexpr std::size_t MAX_OUTPUT = std::size_t{64} << 20;
  // A new encoder, or none where audio is encoded by a system tool after the recording ends.
  static std::unique_ptr<AacStream> create(std::size_t max_output = MAX_OUTPUT);
  virtual ~AacStream() = default;
  // Encodes the next PCM bytes (16-bit little-endian mono; a sample may be split between two
  // calls). False once anything failed; later calls then do nothing.
  virtual bool feed(std::string_view pcm) = 0;
  // The complete file after the last piece, or the empty text after any failure. Once only.
  virtual std::string finish() = 0;
  // PCM bytes fed so far.
  virtual std::size_t fed() const = 0;
  // False after a failure or once finished.
  virtual bool ok() const = 0;
};

// The transcript of a WAV payload, or the empty text. Provider names are case-sensitive. The
// managed provider sends `encoded` instead of compressing the payload itself when it is given: an
// encoder fed with a beginning of the payload's PCM audio (see _compress_audio).
std::string stt(const std::string& provider, const std::string& key, const std::string& wav_bytes,
                const std::string& lang = "", AacStream* encoded = nullptr);
// The cleaned text, or `text` unchanged. The adapter receives `text` trimmed.
std::string clean(const std::string& provider, const std::string& key, const std::string& text,
                  const std::string& lang = "");
// Checks a key against "openai", "elevenlabs" or "gemini": ok and a short info text.
std::pair<bool, std::string> verify(const std::string& provider, const std::string& key,
                                    milliseconds timeout = VERIFY_TIMEOUT);

// ---- internals (the adapters throw on transport failures; the dispatchers absorb them) ----

// The WAV payload: 16-bit mono PCM behind a 44-byte RIFF/WAVE header.
std::string _wav_from_pcm(std::string_view pcm);
// The upload for a WAV payload: AAC in an MPEG-4 file ("audio/mp4") when that is strictly smaller,
// else the payload itself ("audio/wav"). Never fails; leaves no temporary file behind.
// On Linux the encoding runs in process (AacStream); on macOS the system's converter runs on a
// temporary file (_compress_audio_with_tool). With `encoded`, an encoder that has taken the first
// encoded->fed() bytes of the payload's PCM audio, only the rest is encoded, and any failure of that
// encoder gives the payload itself.
std::pair<std::string, std::string> _compress_audio(const std::string& wav,
                                                    milliseconds limit = COMPRESS_LIMIT,
                                                    AacStream* encoded = nullptr);
// The conversion by a child process: afconvert where it exists, else ffmpeg; `limit` bounds its run.
std::pair<std::string, std::string> _compress_audio_with_tool(const std::string& wav,
                                                              milliseconds limit = COMPRESS_LIMIT);
// Whether this build encodes AAC in process.
bool _aac_in_process();

// The instruction the clean-up adapters send for a language code.
std::string _clean_instruction(const std::string& lang);

std::string _talvona_stt(const std::string& device, const std::string& wav, const std::string& lang,
                         milliseconds timeout = STT_TIMEOUT, AacStream* encoded = nullptr);
std::string _talvona_clean(const std::string& device, const std::string& text, const std::string& lang,
                           milliseconds timeout = CLEAN_TIMEOUT);
std::string _openai_stt(const std::string& key, const std::string& wav, const std::string& lang,
                        milliseconds timeout = STT_TIMEOUT);
std::string _eleven_stt(const std::string& key, const std::string& wav, const std::string& lang,
                        milliseconds timeout = STT_TIMEOUT);
std::string _gemini_stt(const std::string& key, const std::string& wav, const std::string& lang,
                        milliseconds timeout = STT_TIMEOUT);
std::string _openai_clean(const std::string& key, const std::string& text, const std::string& lang,
                          milliseconds timeout = CLEAN_TIMEOUT);
std::string _gemini_clean(const std::string& key, const std::string& text, const std::string& lang,
                          milliseconds timeout = CLEAN_TIMEOUT);

}  // namespace providers
