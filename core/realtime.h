// The realtime transcription link: the token, the WebSocket address, the audio chunk messages and
// the receiving task that turns the service's messages into a result record. Asio appears here for
// the awaitables; Beast stays inside realtime.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictate_rt {

using Secs = std::chrono::duration<double>;

inline constexpr Secs RT_CONNECT_LIMIT{6.0};     // the whole connection set-up
inline constexpr Secs RT_PING_TIMEOUT{30.0};     // no answer to a ping within this: the link is closed
inline constexpr Secs RT_SEND_LIMIT{3.0};        // one chunk send
inline constexpr Secs RT_CLOSE_LIMIT{2.0};       // the closing handshake at the end of a dictation
inline constexpr double RT_TOKEN_TIMEOUT = 8.0;  // token request, seconds

// A one-shot event on the worker's loop: set once, awaited with a limit.
class OneShot {
 public:
  explicit OneShot(boost::asio::any_io_executor ex);
  void set();
  bool is_set() const { return set_; }
  // True when the event is set, now or within `limit`.
  boost::asio::awaitable<bool> wait(Secs limit);

 private:
  bool set_ = false;
  boost::asio::steady_timer timer_;
};

// What the receiving task fills in for the dictation, with its two events. Shared by the dictation
// and the receiving task, both on the worker's loop; no lock.
struct RtState {
  explicit RtState(boost::asio::any_io_executor ex) : started(ex), committed(ex) {}
  std::optional<std::string> text;  // the committed transcript; empty until one arrives
  nlohmann::ordered_json err;       // null; the service's error message; or {"recv": "..."}
  std::string partial;              // the latest non-empty partial transcript
  OneShot started;                  // the service confirmed the session
  OneShot committed;                // a committed transcript, an error or a receive failure arrived
  bool stop = false;                // the dictation has ended: the receiving task touches nothing more
};

// Asks the service back end for a realtime token; "" when there is none. Blocking (pool thread).
std::string fetch_talvona_token();

// Form encoding of one query value: blanks as "+", everything but letters, digits and "_.-~"
// percent-encoded.
std::string form_encode(std::string_view s);
// The WebSocket address without the token, from the live language and key terms.
std::string build_url();
// The same from its parts (the realtime origin, the language code, the key terms).
std::string build_url(const std::string& origin, const std::string& language,
                      const std::vector<std::string>& keyterms);

// The message that carries one chunk of PCM audio.
std::string chunk_message(std::string_view pcm, bool commit);

// The open WebSocket (opaque; defined in realtime.cpp).
class RtLink;

// Connects to `url` within `limit` on the current coroutine's executor. The link pings the server
// and closes itself when no answer comes within RT_PING_TIMEOUT. Throws platform::Error.
boost::asio::awaitable<std::shared_ptr<RtLink>> rt_connect(std::string url, Secs limit = RT_CONNECT_LIMIT);
// Sends one text frame within `limit`; on failure the link is closed and platform::Error thrown.
boost::asio::awaitable<void> rt_send(std::shared_ptr<RtLink> link, std::string message,
                                     Secs limit = RT_SEND_LIMIT);
// Closes the link: the closing handshake within `limit`, else the socket is shut. Never throws.
boost::asio::awaitable<void> rt_close(std::shared_ptr<RtLink> link, Secs limit = RT_CLOSE_LIMIT);

// The receiving task: reads messages until the link closes or a final message came, filling `st`.
boost::asio::awaitable<void> receiver(std::shared_ptr<RtLink> link, std::shared_ptr<RtState> st);

// The first `n` characters (code points) of UTF-8 text, and the number of characters of a text.
std::string _first_chars(std::string_view s, std::size_t n);
std::size_t _char_len(std::string_view s);

// One received message applied to the record; false when the task ends with it.
bool _rt_apply(RtState& st, const std::string& message);

}  // namespace dictate_rt
