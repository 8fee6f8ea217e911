// The worker's event loop and audio queue, for code that runs on the loop (the dictation session).
// Includes Asio: keep it out of headers that other logic includes.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace dictate_rt {

// One item of the audio queue: a block of PCM audio, or the end-of-recording marker.
struct AudioItem {
  std::string pcm;
  bool commit = false;
};
inline const AudioItem COMMIT{{}, true};

// How often the loop collects the blocks that the audio thread handed over while a stream is open.
inline constexpr std::chrono::milliseconds COLLECT_PERIOD{40};

// Unbounded FIFO owned by the loop: put, try_get, get, size and collect only on the loop's thread.
// The audio thread hands blocks over through push_block into a preallocated single-producer
// single-consumer ring; every operation of the loop first moves what is in the ring into the queue,
// so the queue's order is the order in which blocks and markers were handed over.
class AudioQueue {
 public:
  explicit AudioQueue(boost::asio::io_context& ioc);
  // Audio thread only: no lock, no allocation, no wake-up of the loop. False when the ring is full;
  // the block then misses the queue (the complete recording still has it).
  bool push_block(const char* bytes, std::size_t n) noexcept;
  void put(AudioItem item);
  bool try_get(AudioItem& out);
  // Waits (on the loop) until an item is there and takes it.
  boost::asio::awaitable<AudioItem> get();
  std::size_t size() {
    collect();
    return items_.size();
  }
  bool empty() { return size() == 0; }
  // Moves the handed-over blocks into the queue and wakes a waiting get().
  void collect();
  // Collects every COLLECT_PERIOD for as long as `open` holds, then once more; `tick` runs with
  // every collection.
  void collect_while(const std::atomic<bool>& open, void (*tick)());

 private:
  void arm_collector(const std::atomic<bool>& open, void (*tick)());

  // 32 s of audio and as many blocks as that makes of 64 samples: far more than the loop ever
  // leaves uncollected.
  boost::lockfree::spsc_queue<char, boost::lockfree::capacity<(1u << 20)>> ring_bytes_;
  boost::lockfree::spsc_queue<std::uint32_t, boost::lockfree::capacity<8192>> ring_sizes_;
  std::atomic<std::uint64_t> lost_{0};
  std::uint64_t lost_reported_ = 0;
  std::deque<AudioItem> items_;
  boost::asio::steady_timer signal_;
  boost::asio::steady_timer collector_;
  bool collecting_ = false;
};

// Set by _run_loop; null until the worker is ready.
extern std::atomic<boost::asio::io_context*> LOOP;
extern std::atomic<AudioQueue*> AUDIO_Q;

// The pool that runs a dictation's blocking calls (HTTP, pasting).
boost::asio::thread_pool& POOL();

// Makes the next seconds of the recording resident, so that the audio callback's appends never
// fault a fresh page in. Runs on the loop with each collection, and when a stream opens.
void _prefault_recording();

// Empties AUDIO_Q without waiting.
boost::asio::awaitable<void> _drain_queue();

// One dictation, from the first block to the inserted text; clears _processing at its end.
boost::asio::awaitable<void> run_session();

}  // namespace dictate_rt
