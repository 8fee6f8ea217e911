// The two dispatchers: route a provider name to its adapter and absorb every failure.
#include "providers/providers.h"
#include "service/text.h"

namespace providers {

std::string stt(const std::string& provider, const std::string& key, const std::string& wav_bytes,
                const std::string& lang, AacStream* encoded) {
  try {
    if (provider == "openai") return _openai_stt(key, wav_bytes, lang);
    if (provider == "gemini") return _gemini_stt(key, wav_bytes, lang);
    if (provider == "elevenlabs") return _eleven_stt(key, wav_bytes, lang);
    if (provider == "talvona") return _talvona_stt(key, wav_bytes, lang, STT_TIMEOUT, encoded);
  } catch (...) {
  }
  return {};
}

std::string clean(const std::string& provider, const std::string& key, const std::string& text,
                  const std::string& lang) {
  try {
    std::string t = device::strip_space(text);
    if (t.empty()) return text;
    std::string result;
    if (provider == "openai")
      result = _openai_clean(key, t, lang);
    else if (provider == "gemini")
      result = _gemini_clean(key, t, lang);
    else if (provider == "talvona")
      result = _talvona_clean(key, t, lang);
    else
      return text;  // "elevenlabs" transcribes only
    return result.empty() ? text : result;
  } catch (...) {
    return text;
  }
}

}  // namespace providers
