// Speech to text and text clean-up through a named provider: "talvona" (the service back end, with
// the device identity as key) or "openai", "gemini", "elevenlabs" (called directly with the user's
// own key). The dispatchers never fail and nothing here writes to the log.
#pragma once

#include <chrono>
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

// The transcript of a WAV payload, or the empty text. Provider names are case-sensitive.
std::string stt(const std::string& provider, const std::string& key, const std::string& wav_bytes,
                const std::string& lang = "");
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
std::pair<std::string, std::string> _compress_audio(const std::string& wav,
                                                    milliseconds limit = COMPRESS_LIMIT);

// The instruction the clean-up adapters send for a language code.
std::string _clean_instruction(const std::string& lang);

std::string _talvona_stt(const std::string& device, const std::string& wav, const std::string& lang,
                         milliseconds timeout = STT_TIMEOUT);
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
