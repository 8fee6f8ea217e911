// The handlers behind each path of the service.
#include "server/api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>

#include "server/realtime.h"
#include "service/hex.h"
#include "service/text.h"

namespace backend {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view STATUS_PATH = "/api_talvona_status.php";
constexpr std::string_view CONTACT_PATH = "/api_talvona_contact.php";
constexpr std::string_view STT_PATH = "/api_talvona_stt.php";
constexpr std::string_view CLEAN_PATH = "/api_talvona_clean.php";
constexpr std::string_view VERSION_PATH = "/api_talvona_version.php";
constexpr std::string_view TOKEN_PATH = "/api_talvona_token.php";
constexpr std::string_view DMG_PATH = "/Talvona.dmg";
constexpr std::string_view TTS_PATH = "/api_talvona_tts.php";

Response json_reply(const ordered_json& value) {
  Response r;
  r.body = value.dump();
  return r;
}

std::string iso_time(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

ordered_json thread_json(const std::vector<Message>& messages) {
  ordered_json list = ordered_json::array();
  for (const auto& m : messages)
    list.push_back({{"sender", m.sender}, {"body", m.body}, {"time", iso_time(m.time)}});
  return list;
}

// The JSON object of a body, or nothing when the body is not one.
std::optional<nlohmann::json> json_object(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A text member of a JSON body; an error reply when the body or the member is not right.
std::variant<std::string, Response> text_member(const std::string& body, const char* name) {
  auto obj = json_object(body);
  if (!obj) return error_reply(400, "the body must be a JSON object");
  auto it = obj->find(name);
  if (it == obj->end()) return error_reply(400, std::string("missing member \"") + name + "\"");
  if (!it->is_string()) return error_reply(400, std::string("\"") + name + "\" must be text");
  return it->get<std::string>();
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(std::string_view value) {
  std::string t(value.substr(0, value.find(';')));
  t = device::strip_space(t);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

// An optional language query member: two or three ASCII letters, lower-cased; nullopt when
// malformed.
std::optional<std::string> lang_of_query(std::string_view target, std::string_view key) {
  auto lang = query_value(target, key);
  if (!lang || lang->empty()) return std::string();
  if (lang->size() > 3 || lang->size() < 2) return std::nullopt;
  std::string out;
  for (unsigned char c : *lang) {
    if (!std::isalpha(c)) return std::nullopt;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::optional<std::string> lang_of(const Request& req) {
  return lang_of_query(req.target, "lang");
}

// Whether a secret that was sent is the expected one. Both are hashed first, so that the comparison
// takes the same time whatever the texts and however long they are.
bool same_secret(std::string_view sent, std::string_view expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (EVP_Digest(sent.data(), sent.size(), a, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &lb, EVP_sha256(), nullptr) != 1 || la != lb)
    return false;
  return CRYPTO_memcmp(a, b, la) == 0;
}

// A fresh token: 32 random bytes in URL-safe Base64 without padding, so that it goes into a query
// as it is.
std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
  std::string b64(4 * ((sizeof bytes + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes, sizeof bytes);
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

// What storage keeps of a token: its SHA-256 in hex.
std::string token_digest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return device::to_hex(digest, len);
}

}  // namespace

std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Response error_reply(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = ordered_json{{"error", std::string(message)}}.dump();
  return r;
}

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

Api::Api(Storage& storage, Engines engines, ApiConfig config, Clock now)
    : storage_(storage), engines_(std::move(engines)), config_(std::move(config)), now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::uint64_t Api::body_limit(std::string_view target) {
  return target_path(target) == STT_PATH ? AUDIO_BODY_LIMIT : JSON_BODY_LIMIT;
}

std::string Api::device_tag(const std::string& device) {
  if (device.empty()) return "-";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(device.data(), device.size(), digest, &len, EVP_sha256(), nullptr);
  return device::to_hex(digest, std::min(len, 4u));
}

Response Api::handle(const Request& req) {
  const std::string path(target_path(req.target));
  const std::string device = req.header("x-talvona-device");
  struct Route {
    std::string_view path;
    std::vector<std::string_view> methods;
    bool needs_device;
  };
  static const std::vector<Route> routes = {
      {STATUS_PATH, {"POST"}, true}, {CONTACT_PATH, {"GET", "POST"}, true}, {STT_PATH, {"POST"}, true},
      {CLEAN_PATH, {"POST"}, true},  {VERSION_PATH, {"GET"}, false},        {DMG_PATH, {"GET"}, false},
      {TOKEN_PATH, {"POST"}, true},  {TTS_PATH, {"POST"}, false},
  };
  auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.path == path; });
  Response res;
  try {
    if (route == routes.end()) {
      res = error_reply(404, "no such call");
    } else if (std::find(route->methods.begin(), route->methods.end(), req.method) == route->methods.end()) {
      res = error_reply(405, "method not allowed");
      std::string allow;
      for (auto m : route->methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
      res.headers.emplace_back("Allow", allow);
    } else if (route->needs_device && !is_device_id(device)) {
      res = error_reply(400, "the header X-Talvona-Device must hold 32 lower-case hexadecimal characters");
    } else if (path == STATUS_PATH) {
      res = status(device);
    } else if (path == CONTACT_PATH) {
      res = req.method == "GET" ? contact_get(device) : contact_post(device, req);
    } else if (path == STT_PATH) {
      res = stt(device, req);
    } else if (path == CLEAN_PATH) {
      res = clean(device, req);
    } else if (path == VERSION_PATH) {
      res = version();
    } else if (path == DMG_PATH) {
      res = dmg();
    } else if (path == TOKEN_PATH) {
      res = token(device);
    } else {
      res = tts(req);
    }
  } catch (const StorageError& e) {
    spdlog::warn("storage: {}", e.what());
    res = error_reply(500, "storage failure");
  } catch (const std::exception& e) {
    spdlog::warn("{}: {}", path, e.what());
    res = error_reply(500, "internal error");
  }
  if (is_device_id(device)) res.device_tag = device_tag(device);
  return res;
}

Release Api::current_release() {
  if (auto r = storage_.release()) return *r;
  return config_.release;
}

Response Api::status(const std::string& device) {
  storage_.touch_device(device, now_());
  const std::int64_t unread = storage_.unread_replies(device);
  return json_reply({{"contact_unread", unread}, {"app_version", current_release().version}});
}

Response Api::contact_get(const std::string& device) {
  return json_reply({{"thread", thread_json(storage_.thread(device, true))}});
}

Response Api::contact_post(const std::string& device, const Request& req) {
  auto text = text_member(req.body, "message");
  if (auto* bad = std::get_if<Response>(&text)) return *bad;
  const std::string message = device::strip_space(std::get<std::string>(text));
  if (message.empty()) return error_reply(400, "the message is empty");
  if (!device::utf8_length(message)) return error_reply(400, "the message is not UTF-8 text");
  storage_.touch_device(device, now_());
  storage_.append_message(device, "user", message, now_());
  return json_reply({{"thread", thread_json(storage_.thread(device, true))}});
}

bool Api::book_audio(const std::string& device, double secs) {
  // Kept by the storage, so that every process sharing a database counts the same hour.
  return storage_.book_audio(device, secs, config_.quota_secs_per_hour, now_());
}

Response Api::stt(const std::string& device, const Request& req) {
  const std::string type = media_type(req.header("content-type"));
  if (type != "audio/wav" && type != "audio/x-wav" && type != "audio/wave" && type != "audio/mp4")
    return error_reply(415, "the audio must be audio/wav or audio/mp4");
  if (auto secs = query_value(req.target, "secs")) {
    long long n = 0;
    auto [end, ec] = std::from_chars(secs->data(), secs->data() + secs->size(), n);
    if (ec != std::errc() || end != secs->data() + secs->size() || n < 0)
      return error_reply(400, "\"secs\" must be a whole number");
  }
  auto lang = lang_of(req);
  if (!lang) return error_reply(400, "\"lang\" must be a language code");
  Pcm pcm;
  try {
    pcm = decode_audio(req.body, type);
  } catch (const AudioError& e) {
    return error_reply(400, std::string("the audio cannot be decoded: ") + e.what());
  }
  const double secs = pcm.size() / 16000.0;
  if (!book_audio(device, secs)) return error_reply(429, "hourly transcription quota used up");
  std::string text;
  try {
    text = engines_.transcriber->transcribe(pcm, *lang);
  } catch (const std::exception& e) {
    spdlog::warn("transcription failed: {}", e.what());
    return error_reply(502, "transcription failed");
  }
  return json_reply({{"text", text}});
}

Response Api::clean(const std::string& /*device*/, const Request& req) {
  auto lang = lang_of(req);
  if (!lang) return error_reply(400, "\"lang\" must be a language code");
  auto text = text_member(req.body, "text");
  if (auto* bad = std::get_if<Response>(&text)) return *bad;
  const std::string& input = std::get<std::string>(text);
  if (!engines_.clean) return json_reply({{"text", input}});
  try {
    return json_reply({{"text", engines_.clean(input, *lang)}});
  } catch (const std::exception& e) {
    spdlog::warn("clean-up failed: {}", e.what());
    return error_reply(502, "clean-up failed");
  }
}

Response Api::version() {
  const Release r = current_release();
  ordered_json body = {{"version", r.version}, {"zip", r.zip}, {"dmg", r.dmg}, {"notes", r.notes}};
  if (!r.linux_url.empty()) body["linux"] = r.linux_url;
  if (!r.sha256.empty()) body["sha256"] = r.sha256;
  return json_reply(body);
}

Response Api::dmg() {
  std::error_code ec;
  if (config_.dmg_file.empty() || !std::filesystem::is_regular_file(config_.dmg_file, ec))
    return error_reply(404, "no disk image here");
  Response r;
  r.content_type = "application/x-apple-diskimage";
  r.file = config_.dmg_file;
  return r;
}

bool Api::serves_realtime() const {
  return !engines_.realtime_token && engines_.transcriber && engines_.transcriber->can_stream();
}

Response Api::token(const std::string& device) {
  if (serves_realtime()) {
    const std::string token = new_token();
    storage_.add_token(token_digest(token), device, now_() + REALTIME_TOKEN_SECS);
    return json_reply({{"token", token}});
  }
  if (!engines_.realtime_token) return error_reply(404, "no realtime transcription here");
  try {
    return json_reply({{"token", engines_.realtime_token(device)}});
  } catch (const std::exception& e) {
    spdlog::warn("realtime token failed: {}", e.what());
    return error_reply(502, "no realtime token");
  }
}

RealtimeAdmission Api::admit_realtime(const Request& req) {
  RealtimeAdmission a;
  if (!serves_realtime()) {
    a.status = 404;
    a.message = "no realtime transcription here";
    return a;
  }
  if (auto format = query_value(req.target, "audio_format"); format && *format != "pcm_16000") {
    a.status = 400;
    a.message = "\"audio_format\" must be pcm_16000";
    return a;
  }
  if (auto lang = lang_of_query(req.target, "language_code")) {
    a.language = *lang;
  } else {
    a.status = 400;
    a.message = "\"language_code\" must be a language code";
    return a;
  }
  const auto token = query_value(req.target, "token");
  if (!token || token->empty()) {
    a.message = "no token";
    return a;
  }
  try {
    auto device = storage_.take_token(token_digest(*token), now_());
    if (!device) {
      a.message = "unknown, used or expired token";
      return a;
    }
    // The token is spent either way: one shown by another device is not tried again.
    const std::string claimed = req.header("x-talvona-device");
    if (!claimed.empty() && claimed != *device) {
      a.message = "the token belongs to another device";
      return a;
    }
    a.device = *device;
  } catch (const std::exception& e) {
    spdlog::warn("realtime token check: {}", e.what());
    a.status = 500;
    a.message = "storage failure";
    return a;
  }
  a.status = 101;
  return a;
}

Response Api::tts(const Request& req) {
  if (!config_.tts_secret.empty() && !same_secret(req.header("x-morva-secret"), config_.tts_secret))
    return error_reply(401, "wrong X-Morva-Secret");
  if (!engines_.speak) return error_reply(404, "no speech here");

  // The voice: a fixed one by its identifier, else the one of the language, else English.
  std::string voice = "en";
  if (auto id = query_value(req.target, "voice"); id && !id->empty()) {
    auto v = speech_voice_for_id(*id);
    if (!v) return error_reply(400, "unknown voice");
    voice = *v;
  } else {
    auto lang = lang_of(req);
    if (!lang) return error_reply(400, "\"lang\" must be a language code");
    if (!lang->empty()) {
      auto v = speech_voice_for_lang(*lang);
      if (!v) return error_reply(400, "no voice for the language " + *lang);
      voice = *v;
    }
  }

  auto member = text_member(req.body, "text");
  if (auto* bad = std::get_if<Response>(&member)) return *bad;
  const std::string text = device::strip_space(std::get<std::string>(member));
  auto chars = device::utf8_length(text);
  if (!chars) return error_reply(400, "the text is not UTF-8 text");
  if (*chars == 0) return error_reply(400, "the text is empty");
  if (*chars > TTS_TEXT_LIMIT)
    return error_reply(413, "the text is longer than " + std::to_string(TTS_TEXT_LIMIT) + " characters");

  Response r;
  try {
    r.body = engines_.speak(text, voice);
  } catch (const std::exception& e) {
    spdlog::warn("speech failed: {}", e.what());
    return error_reply(500, "speech failed");
  }
  r.content_type = "audio/mpeg";
  return r;
}

}  // namespace backend
