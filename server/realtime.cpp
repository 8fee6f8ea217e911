// The live transcription's messages and the decoding of one connection's audio.
#include "server/realtime.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace backend {

namespace {

using nlohmann::ordered_json;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with its padding, strictly: OpenSSL's block decoder alone would skip blanks and
// cannot tell padding from zero bytes.
std::optional<std::string> decode_base64(std::string_view b64) {
  if (b64.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < b64.size(); ++i)
    if (!is_base64_char(b64[i])) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  if (b64.empty()) return out;
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::variant<AudioChunk, BadMessage> parse_realtime_message(std::string_view text) {
  auto m = nlohmann::json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return BadMessage{"the message is not a JSON object"};
  auto type = m.find("message_type");
  if (type == m.end() || !type->is_string()) return BadMessage{"the message has no \"message_type\""};
  if (type->get_ref<const std::string&>() != "input_audio_chunk") return BadMessage{"unknown message type"};
  auto audio = m.find("audio_base_64");
  if (audio == m.end() || !audio->is_string()) return BadMessage{"\"audio_base_64\" must be text"};
  AudioChunk chunk;
  if (auto commit = m.find("commit"); commit != m.end()) {
    if (!commit->is_boolean()) return BadMessage{"\"commit\" must be true or false"};
    chunk.commit = commit->get<bool>();
  }
  if (auto rate = m.find("sample_rate"); rate != m.end() && (!rate->is_number_integer() || *rate != 16000))
    return BadMessage{"the audio must be 16000 samples per second"};
  auto bytes = decode_base64(audio->get_ref<const std::string&>());
  if (!bytes) return BadMessage{"\"audio_base_64\" is not Base64"};
  if (bytes->size() % 2 != 0) return BadMessage{"the audio is not whole 16-bit samples"};
  chunk.pcm.resize(bytes->size() / 2);
  for (std::size_t i = 0; i < chunk.pcm.size(); ++i) {
    const auto lo = static_cast<unsigned char>((*bytes)[2 * i]);
    const auto hi = static_cast<unsigned char>((*bytes)[2 * i + 1]);
    chunk.pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return chunk;
}

std::string session_started_message(const std::string& session_id, const std::string& language) {
  ordered_json config = {
      {"sample_rate", 16000}, {"audio_format", "pcm_16000"}, {"commit_strategy", "manual"}};
  if (!language.empty()) config["language_code"] = language;
  return ordered_json{{"message_type", "session_started"}, {"session_id", session_id}, {"config", config}}
      .dump();
}

std::string partial_message(const std::string& text) {
  return ordered_json{{"message_type", "partial_transcript"}, {"text", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string committed_message(const std::string& text) {
  return ordered_json{{"message_type", "committed_transcript"}, {"text", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_message(std::string_view type, std::string_view text) {
  return ordered_json{{"message_type", std::string(type)}, {"error", std::string(text)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RealtimeDecoder::RealtimeDecoder(Transcriber& engine, std::string lang, std::size_t max_utterance_samples)
    : engine_(engine), lang_(std::move(lang)), max_samples_(max_utterance_samples) {}

RealtimeDecoder::~RealtimeDecoder() = default;

RealtimeDecoder::Step RealtimeDecoder::feed(const AudioChunk& chunk) {
  Step step;
  if (samples_ + chunk.pcm.size() > max_samples_) {
    stream_.reset();
    step.too_long = true;
    return step;
  }
  if (!stream_ && chunk.pcm.empty()) {
    if (chunk.commit) step.committed = std::string();  // an utterance without audio has no words
    return step;
  }
  if (!stream_) {
    stream_ = engine_.open_stream(lang_);
    if (!stream_) throw std::runtime_error("the engine cannot recognise live speech");
  }
  if (!chunk.pcm.empty()) {
    samples_ += chunk.pcm.size();
    std::string hyp = stream_->feed(chunk.pcm);
    if (hyp != last_) {
      last_ = hyp;
      step.partial = std::move(hyp);
    }
  }
  if (chunk.commit) {
    step.committed = stream_->finish();
    step.committed_samples = samples_;
    stream_.reset();  // the decoder goes back until the next utterance
    last_.clear();
    samples_ = 0;
  }
  return step;
}

}  // namespace backend
