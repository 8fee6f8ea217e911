// The calls the program makes, answered as plain functions from request to response.
//
// The network layer reads a request head, asks body_limit() how much body it may take, reads the
// body and hands the whole request to Api::handle() on the blocking pool. Nothing here touches a
// socket, so tests call the handlers directly as well as over loopback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/engines.h"
#include "server/storage.h"

namespace backend {

struct Request {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers ("Allow", ...)
  std::filesystem::path file;  // non-empty: the body is this file, sent in pieces
  // What the access log says about the caller: the first 8 hex characters of the SHA-256 of the
  // device identity, or "-" when the request carried none.
  std::string device_tag = "-";
};

// Body caps, checked against the announced length before the body is read.
inline constexpr std::uint64_t AUDIO_BODY_LIMIT = 25ull * 1024 * 1024;
inline constexpr std::uint64_t JSON_BODY_LIMIT = 64ull * 1024;

// The speech and clean-up engines a server runs with.
struct Engines {
  std::shared_ptr<Transcriber> transcriber;  // never null in a running server
  // Cleans a text for a language code; empty: the clean-up call answers the text unchanged.
  std::function<std::string(const std::string& text, const std::string& lang)> clean;
  // A single-use realtime token for a device from a provider; empty: a transcriber that can stream
  // gets the server's own tokens for its live transcription, any other the token call answers 404,
  // so the program uploads every recording whole.
  std::function<std::string(const std::string& device)> realtime_token;
  // MP3 of a text spoken by an espeak-ng voice; empty: the speech call answers 404.
  std::function<std::string(const std::string& text, const std::string& voice)> speak;
};

// How long one of the server's own realtime tokens stays valid, in seconds.
inline constexpr std::int64_t REALTIME_TOKEN_SECS = 60;

// What the checks of a live transcription's WebSocket upgrade found.
struct RealtimeAdmission {
  int status = 401;      // 101: go ahead; otherwise the status of the refusal
  std::string message;   // why it was refused
  std::string device;    // the device the token was issued to
  std::string language;  // "language_code" of the query, or empty
};

// The longest text the speech call speaks, in characters.
inline constexpr std::size_t TTS_TEXT_LIMIT = 5000;

struct ApiConfig {
  Release release;                          // the version call's answer until the admin command sets one
  std::filesystem::path dmg_file;           // served at "/Talvona.dmg"; empty: 404
  double quota_secs_per_hour = 4 * 3600.0;  // transcribed audio per device and hour
  std::string tts_secret;                   // non-empty: the speech call wants it in X-Morva-Secret
};

class Api {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch
  Api(Storage& storage, Engines engines, ApiConfig config, Clock now = {});

  // How many body bytes a request to `target` may carry.
  static std::uint64_t body_limit(std::string_view target);
  // Answers one request. Blocks (storage, decoding, engines); never throws.
  Response handle(const Request& req);

  // The device tag of the access log for an identity.
  static std::string device_tag(const std::string& device);

  // Whether the server answers live transcription itself (its engine streams and no provider
  // hands out the tokens).
  bool serves_realtime() const;
  // Checks an upgrade request to the live transcription: its single-use token (consumed here),
  // the device the token belongs to when the request names one, the audio format. Blocks
  // (storage); never throws.
  RealtimeAdmission admit_realtime(const Request& req);
  Transcriber& transcriber() { return *engines_.transcriber; }
  // Books a live utterance of `secs` against the device's hourly quota; false when it is used up.
  bool book_live_audio(const std::string& device, double secs) { return book_audio(device, secs); }

 private:
  Response status(const std::string& device);
  Response contact_get(const std::string& device);
  Response contact_post(const std::string& device, const Request& req);
  Response stt(const std::string& device, const Request& req);
  Response clean(const std::string& device, const Request& req);
  Response version();
  Response dmg();
  Response token(const std::string& device);
  Response tts(const Request& req);
  Release current_release();
  // Books `secs` of audio for the device; false when that would exceed the hourly quota.
  bool book_audio(const std::string& device, double secs);

  Storage& storage_;
  Engines engines_;
  ApiConfig config_;
  Clock now_;
};

// A JSON error reply {"error": message}.
Response error_reply(int status, std::string_view message);
// The value of one query key in a target ("/p?a=1&b=2"), as sent; nullopt when absent.
std::optional<std::string> query_value(std::string_view target, std::string_view key);
// The path of a target, without the query.
std::string_view target_path(std::string_view target);

}  // namespace backend
