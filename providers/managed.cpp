// The managed provider: transcription and clean-up through the service back end.
#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "providers/providers.h"
#include "providers/reply.h"
#include "service/http.h"
#include "service/urls.h"

namespace providers {

std::string _talvona_stt(const std::string& device, const std::string& wav, const std::string& lang,
                         milliseconds timeout, AacStream* encoded) {
  // Whole seconds of audio, from the uncompressed payload.
  const std::size_t secs = wav.size() < 44 ? 0 : (wav.size() - 44) / 32000;
  auto [body, content_type] = _compress_audio(wav, COMPRESS_LIMIT, encoded);
  std::string url = device::TALVONA_STT_URL() + "?secs=" + std::to_string(secs);
  if (!lang.empty()) url += "&lang=" + lang;
  auto r = device::http_post(url, {{"X-Talvona-Device", device}, {"Content-Type", content_type}},
                             std::move(body), timeout);
  if (r.status != 200) return {};
  return _reply_text(r.body);
}

std::string _talvona_clean(const std::string& device, const std::string& text, const std::string& lang,
                           milliseconds timeout) {
  std::string url = device::TALVONA_CLEAN_URL();
  if (!lang.empty()) url += "?lang=" + lang;
  nlohmann::ordered_json body = {{"text", text}};
  auto r = device::http_post_json(url, {{"X-Talvona-Device", device}}, body.dump(), timeout);
  if (r.status != 200) return text;
  std::string cleaned = _reply_text(r.body);
  return cleaned.empty() ? text : cleaned;
}

}  // namespace providers
