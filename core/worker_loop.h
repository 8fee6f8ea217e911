// The worker's event loop and audio queue, for code that runs on the loop (the dictation session).
// Includes Asio: keep it out of headers that other logic includes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <string>

namespace dictate_rt {

// One item of the audio queue: a block of PCM audio, or the end-of-recording marker.
struct AudioItem {
  std::string pcm;
  bool commit = false;
};
inline const AudioItem COMMIT{{}, true};

// Unbounded FIFO owned by the loop: put, try_get and get only on the loop's thread.
class AudioQueue {
 public:
  explicit AudioQueue(boost::asio::io_context& ioc);
  void put(AudioItem item);
  bool try_get(AudioItem& out);
  // Waits (on the loop) until an item is there and takes it.
  boost::asio::awaitable<AudioItem> get();
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<AudioItem> items_;
  boost::asio::steady_timer signal_;
};

// Set by _run_loop; null until the worker is ready.
extern std::atomic<boost::asio::io_context*> LOOP;
extern std::atomic<AudioQueue*> AUDIO_Q;

// The pool that runs a dictation's blocking calls (HTTP, pasting).
boost::asio::thread_pool& POOL();

// Empties AUDIO_Q without waiting.
boost::asio::awaitable<void> _drain_queue();

// One dictation, from the first block to the inserted text; clears _processing at its end.
boost::asio::awaitable<void> run_session();

}  // namespace dictate_rt
