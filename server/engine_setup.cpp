#include "server/engine_setup.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/error.h"
#include "providers/providers.h"
#include "service/http.h"
#include "service/urls.h"

namespace backend {

namespace {

// Forwards the audio to a provider with the server's key, so that a team shares one key without
// handing it out. Transport failures and refusals become exceptions: the caller answers 502.
class ProviderTranscriber : public Transcriber {
 public:
  ProviderTranscriber(std::string provider, std::string key)
      : provider_(std::move(provider)), key_(std::move(key)) {}

  std::string transcribe(std::span<const std::int16_t> pcm, const std::string& lang) override {
    if (pcm.empty()) return {};
    const std::string wav = providers::_wav_from_pcm(
        std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size() * sizeof(std::int16_t)));
    if (provider_ == "openai") return providers::_openai_stt(key_, wav, lang);
    if (provider_ == "gemini") return providers::_gemini_stt(key_, wav, lang);
    return providers::_eleven_stt(key_, wav, lang);
  }

 private:
  std::string provider_, key_;
};

unsigned cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Engines make_engines(const Options& o) {
  Engines e;
  if (o.engine == "offline")
    e.transcriber = make_offline_transcriber(o.decoders ? o.decoders : cores());
  else
    e.transcriber = std::make_shared<ProviderTranscriber>(o.engine, o.engine_key);

  if (o.clean == "offline") {
    e.clean = [](const std::string& text, const std::string&) { return offline_clean(text); };
  } else if (o.clean == "openai" || o.clean == "gemini") {
    e.clean = [provider = o.clean, key = o.clean_key](const std::string& text, const std::string& lang) {
      const std::string cleaned = provider == "openai" ? providers::_openai_clean(key, text, lang)
                                                       : providers::_gemini_clean(key, text, lang);
      if (cleaned.empty()) throw std::runtime_error(provider + " clean-up gave no text");
      return cleaned;
    };
  }

  if (!o.elevenlabs_key.empty()) {
    e.realtime_token = [key = o.elevenlabs_key](const std::string&) {
      auto r = device::http_post(device::ELEVENLABS_ORIGIN() + "/v1/single-use-token/realtime_scribe",
                                 {{"xi-api-key", key}}, "", std::chrono::seconds(8));
      if (r.status != 200) throw std::runtime_error("ElevenLabs token: status " + std::to_string(r.status));
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
        throw std::runtime_error("ElevenLabs token: no token in the reply");
      return body["token"].get<std::string>();
    };
  }
  e.speak = [](const std::string& text, const std::string& voice) {
    return encode_mp3(synthesize(text, voice));
  };
  return e;
}

}  // namespace backend
