// The dictation session's own pieces: the transcription calls and the waits of one dictation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace providers {
class AacStream;
}

namespace dictate_rt {

// The whole recording transcribed through the service back end; "" for none. Blocking (pool thread).
// `encoded`, when given, has already encoded a beginning of `pcm` for the upload.
std::string batch_transcribe(const std::string& pcm, const std::string& lang,
                             providers::AacStream* encoded = nullptr);

// Where each dictation's upload encoder comes from (default: providers::AacStream::create; none
// where the build has no encoder). It is fed on the worker loop as the audio arrives.
void set_upload_encoder(std::function<std::unique_ptr<providers::AacStream>()> make);
// The text cleaned into sentences through the service back end; the text itself when that fails.
// Blocking (pool thread).
std::string clean_text(const std::string& text, const std::string& lang);

inline constexpr int BATCH_MIN_BYTES = 16000;  // shorter recordings never go to batch transcription
inline constexpr double ENTER_DELAY_SECS = 0.06;
// While recording, the connection to the service back end is refreshed this often, within the idle
// limit of the back end (10 s) and of common web servers.
inline constexpr std::chrono::seconds WARM_EVERY{8};

// The limits of one dictation's waits, in seconds. Tests shorten them before a dictation starts.
struct SessionWaits {
  double started = 8.0;    // the service's start message
  double committed = 8.0;  // the committed transcript
  double connect = 6.0;    // the whole connection set-up
  double send = 3.0;       // one chunk send
  double close = 2.0;      // the closing handshake at the end
};
SessionWaits& session_waits();

}  // namespace dictate_rt
