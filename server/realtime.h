// Live transcription over a WebSocket: the messages both ways and the decoding of one connection's
// audio, without the network (http_server.cpp carries them; tests and the fuzz target call them
// directly).
//
// The client sends text frames {"message_type":"input_audio_chunk","audio_base_64":…,"commit":…}
// with 16 kHz 16-bit mono PCM; the server answers "session_started" once, "partial_transcript"
// while the utterance grows, "committed_transcript" after a chunk with "commit": true, and "error"
// (then closes) for a message it cannot take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/engines.h"

namespace backend {

inline constexpr std::string_view REALTIME_PATH = "/v1/speech-to-text/realtime";

// One audio chunk as the client sent it.
struct AudioChunk {
  Pcm pcm;
  bool commit = false;
};

// A message the server does not take, and why (the text of the error message it answers).
struct BadMessage {
  std::string why;
};

// Reads one text frame from the client. Never throws; bounded work for any input.
std::variant<AudioChunk, BadMessage> parse_realtime_message(std::string_view text);

// The messages the server sends.
std::string session_started_message(const std::string& session_id, const std::string& language);
std::string partial_message(const std::string& text);
std::string committed_message(const std::string& text);
// `type` is one the client knows as final: "error", "queue_overflow", "quota_exceeded", ...
std::string error_message(std::string_view type, std::string_view text);

// Limits of one live session.
struct RealtimeLimits {
  std::chrono::milliseconds idle{30'000};           // no message for this long: the server closes
  std::chrono::milliseconds partial_every{300};     // at most one partial transcript this often
  std::size_t max_message_bytes = 1024 * 1024;      // one text frame
  std::size_t max_queued_bytes = 16000 * 2 * 20;    // audio received but not yet decoded (20 s)
  std::size_t max_utterance_samples = 16000 * 300;  // one utterance (5 min)
};

// Decodes one connection's utterances in the order the audio came. Blocking (the engine); used by
// one caller at a time. The engine's stream is taken with the first audio of an utterance and given
// back at its commit, so a connection that waits holds no decoder.
class RealtimeDecoder {
 public:
  RealtimeDecoder(Transcriber& engine, std::string lang, std::size_t max_utterance_samples);
  ~RealtimeDecoder();
  RealtimeDecoder(const RealtimeDecoder&) = delete;
  RealtimeDecoder& operator=(const RealtimeDecoder&) = delete;

  struct Step {
    std::optional<std::string> partial;    // the hypothesis, when it changed with this chunk
    std::optional<std::string> committed;  // the final text, when the chunk ended the utterance
    std::size_t committed_samples = 0;     // the length of that utterance
    bool too_long = false;                 // the utterance went past its limit: nothing decoded
  };
  // Feeds one chunk. Throws what the engine throws.
  Step feed(const AudioChunk& chunk);
  // Samples of the utterance so far.
  std::size_t utterance_samples() const { return samples_; }

 private:
  Transcriber& engine_;
  std::string lang_;
  std::size_t max_samples_;
  std::unique_ptr<SpeechStream> stream_;
  std::string last_;
  std::size_t samples_ = 0;
};

}  // namespace backend
