// Direct adapters: OpenAI, Google Gemini and ElevenLabs with the user's own key.

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "providers/providers.h"
#include "providers/reply.h"
#include "service/digest.h"
#include "service/http.h"
#include "service/text.h"
#include "service/urls.h"

namespace providers {

using ojson = nlohmann::ordered_json;

const std::string_view CLEAN_SYSTEM =
    "You clean up dictated text. Tasks: remove filler words (uh, um, like, you know, ah, aehm, aeh, also, "
    "halt, "
    "ne, sozusagen), fix punctuation and capitalization, smooth out obvious false starts and repeated words, "
    "and "
    "form natural, grammatically correct sentences. CRITICAL RULE: reply in the EXACT SAME LANGUAGE as the "
    "input "
    "text \u2014 NEVER translate it. Keep the meaning exactly the same; add nothing, omit nothing important. "
    "Output ONLY the cleaned text \u2014 no quotes, no notes, no preamble.";

const std::string_view GEMINI_STT_PROMPT =
    "Transcribe this audio verbatim. Output ONLY the transcript text, no commentary.";

namespace {

constexpr const char* GEMINI_MODEL_PATH = "/v1beta/models/gemini-2.0-flash:generateContent?key=";

// The text at the end of `path` in a JSON reply, trimmed; empty on any failure along the way.
template <class Walk>
std::string dig(const std::string& body, Walk walk) {
  try {
    auto j = nlohmann::json::parse(body);
    const nlohmann::json& v = walk(j);
    if (!v.is_string()) return {};
    return device::strip_space(v.get_ref<const std::string&>());
  } catch (const std::exception&) {
    return {};
  }
}

std::string gemini_text(const std::string& body) {
  return dig(body, [](const nlohmann::json& j) -> const nlohmann::json& {
    return j.at("candidates").at(0).at("content").at("parts").at(0).at("text");
  });
}

std::string openai_text(const std::string& body) {
  return dig(body, [](const nlohmann::json& j) -> const nlohmann::json& {
    return j.at("choices").at(0).at("message").at("content");
  });
}

// The form of the two multipart transcriptions: fields, then the WAV payload as "audio.wav".
std::vector<device::FormPart> stt_form(const char* model_field, const char* model, const char* lang_field,
                                       const std::string& lang, const std::string& wav) {
  std::vector<device::FormPart> form{{model_field, model}};
  if (!lang.empty()) form.push_back({lang_field, lang});
  form.push_back({"file", wav, "audio.wav", "audio/wav"});
  return form;
}

// Cuts UTF-8 text after `n` characters.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string _clean_instruction(const std::string& lang) {
  std::string s(CLEAN_SYSTEM);
  if (!lang.empty()) s += " The input language is '" + lang + "'; reply in that language.";
  return s;
}

std::string _openai_stt(const std::string& key, const std::string& wav, const std::string& lang,
                        milliseconds timeout) {
  auto r = device::http_post_form(device::OPENAI_ORIGIN() + "/v1/audio/transcriptions",
                                  {{"Authorization", "Bearer " + key}},
                                  stt_form("model", "whisper-1", "language", lang, wav), timeout);
  if (r.status != 200) return {};
  return _reply_text(r.body);
}

std::string _eleven_stt(const std::string& key, const std::string& wav, const std::string& lang,
                        milliseconds timeout) {
  auto r = device::http_post_form(device::ELEVENLABS_ORIGIN() + "/v1/speech-to-text", {{"xi-api-key", key}},
                                  stt_form("model_id", "scribe_v1", "language_code", lang, wav), timeout);
  if (r.status != 200) return {};
  return _reply_text(r.body);
}

std::string _gemini_stt(const std::string& key, const std::string& wav, const std::string& /*lang*/,
                        milliseconds timeout) {
  // The language is not named: Gemini gets the same request whatever the dictation language.
  ojson body = {
      {"contents",
       ojson::array({ojson{
           {"parts", ojson::array({ojson{{"text", std::string(GEMINI_STT_PROMPT)}},
                                   ojson{{"inline_data", ojson{{"mime_type", "audio/wav"},
                                                               {"data", device::base64(wav)}}}}})}}})}};
  auto r =
      device::http_post_json(device::GEMINI_ORIGIN() + GEMINI_MODEL_PATH + key, {}, body.dump(), timeout);
  if (r.status != 200) return {};
  return gemini_text(r.body);
}

std::string _openai_clean(const std::string& key, const std::string& text, const std::string& lang,
                          milliseconds timeout) {
  ojson body;
  body["model"] = "gpt-4o-mini";
  body["messages"] = ojson::array({ojson{{"role", "system"}, {"content", _clean_instruction(lang)}},
                                   ojson{{"role", "user"}, {"content", text}}});
  body["temperature"] = 0.2;
  auto r = device::http_post_json(device::OPENAI_ORIGIN() + "/v1/chat/completions",
                                  {{"Authorization", "Bearer " + key}}, body.dump(), timeout);
  if (r.status != 200) return {};
  return openai_text(r.body);
}

std::string _gemini_clean(const std::string& key, const std::string& text, const std::string& lang,
                          milliseconds timeout) {
  std::string prompt = _clean_instruction(lang) + "\n\nText:\n" + text;
  ojson body = {{"contents", ojson::array({ojson{{"parts", ojson::array({ojson{{"text", prompt}}})}}})}};
  auto r =
      device::http_post_json(device::GEMINI_ORIGIN() + GEMINI_MODEL_PATH + key, {}, body.dump(), timeout);
  if (r.status != 200) return {};
  return gemini_text(r.body);
}

std::pair<bool, std::string> verify(const std::string& provider, const std::string& key,
                                    milliseconds timeout) {
  std::string name, url;
  device::Headers headers;
  if (provider == "openai") {
    name = "OpenAI";
    url = device::OPENAI_ORIGIN() + "/v1/models";
    headers = {{"Authorization", "Bearer " + key}};
  } else if (provider == "elevenlabs") {
    name = "ElevenLabs";
    url = device::ELEVENLABS_ORIGIN() + "/v1/user";
    headers = {{"xi-api-key", key}};
  } else if (provider == "gemini") {
    name = "Gemini";
    url = device::GEMINI_ORIGIN() + "/v1beta/models?key=" + key;
  } else {
    return {false, "unbekannter Provider"};
  }
  try {
    auto r = device::http_get(url, std::move(headers), timeout);
    if (r.status == 200) return {true, name + " ok"};
    return {false, name + " HTTP " + std::to_string(r.status)};
  } catch (const std::exception& e) {
    return {false, platform::kind_of(e) + ": " + first_chars(e.what(), 60)};
  }
}

}  // namespace providers
