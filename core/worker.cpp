#include "core/worker.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/controller.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/worker_loop.h"
#include "platform/audio_input.h"
#include "platform/error.h"
#include "platform/sounds.h"

namespace asio = boost::asio;

namespace dictate_rt {

std::atomic<bool> _processing{false};
std::atomic<bool> _rec_active{false};
std::atomic<asio::io_context*> LOOP{nullptr};
std::atomic<AudioQueue*> AUDIO_Q{nullptr};

namespace {

// Process-wide state. Detached threads (the loop, the stop and error-clear threads, the audio
// callback) may still touch it while the process exits, so it is never destroyed.
struct WorkerState {
  std::mutex status_mu;  // the status word and its time, published together
  Status status{"idle", 0};
  std::mutex ready_mu;  // _ready: set once LOOP and AUDIO_Q exist
  std::condition_variable ready_cv;
  bool ready = false;
  bool worker_started = false;  // a worker thread runs or is on its way; guarded by ready_mu
  // The complete recording: reserved once as untouched virtual memory, so the audio callback
  // appends without a lock or an allocation. `rec_mu` orders only a copy against a reset; the
  // callback never takes it.
  std::mutex rec_mu;
  std::atomic<char*> rec_base{nullptr};
  std::size_t rec_cap = 0;
  std::atomic<std::size_t> rec_len{0};
  std::size_t rec_resident = 0;  // bytes made resident ahead of the callback; guarded by rec_mu
  std::mutex stream_mu;          // opening and closing come from several threads
  std::shared_ptr<platform::AudioInput> audio;
  bool stream_open = false;
  std::uint64_t stream_gen = 0;  // streams opened so far
  std::mutex sounds_mu;
  std::shared_ptr<platform::Sounds> sounds;
};
WorkerState& W() {
  static auto* w = new WorkerState;
  return *w;
}
std::atomic<double> g_error_clear_secs{ERROR_CLEAR_SECS};

std::shared_ptr<platform::Sounds> sounds() {
  std::lock_guard g(W().sounds_mu);
  if (!W().sounds) W().sounds = platform::make_sounds();
  return W().sounds;
}

}  // namespace

// ---- audio queue -------------------------------------------------------------------------------

AudioQueue::AudioQueue(asio::io_context& ioc)
    : signal_(ioc, asio::steady_timer::time_point::max()), collector_(ioc) {}

bool AudioQueue::push_block(const char* bytes, std::size_t n) noexcept {
  if (ring_sizes_.write_available() == 0 || ring_bytes_.write_available() < n) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ring_bytes_.push(bytes, n);
  ring_sizes_.push(static_cast<std::uint32_t>(n));  // published after its bytes
  return true;
}

void AudioQueue::collect() {
  bool moved = false;
  std::uint32_t n = 0;
  while (ring_sizes_.pop(n)) {
    std::string block(n, '\0');
    ring_bytes_.pop(block.data(), n);
    items_.push_back(AudioItem{std::move(block), false});
    moved = true;
  }
  if (moved) signal_.cancel();  // wakes a waiting get()
  if (std::uint64_t lost = lost_.load(std::memory_order_relaxed); lost != lost_reported_) {
    log_warning("audio queue full: " + std::to_string(lost - lost_reported_) + " blocks not queued");
    lost_reported_ = lost;
  }
}

void AudioQueue::collect_while(const std::atomic<bool>& open, void (*tick)()) {
  if (collecting_) return;
  collecting_ = true;
  arm_collector(open, tick);
}

void AudioQueue::arm_collector(const std::atomic<bool>& open, void (*tick)()) {
  collector_.expires_after(COLLECT_PERIOD);
  collector_.async_wait([this, &open, tick](const boost::system::error_code&) {
    collect();
    if (tick) tick();
    if (open.load()) {
      arm_collector(open, tick);
    } else {
      collecting_ = false;
    }
  });
}

void AudioQueue::put(AudioItem item) {
  collect();  // blocks handed over before this item come first
  items_.push_back(std::move(item));
  signal_.cancel();  // wakes a waiting get()
}

bool AudioQueue::try_get(AudioItem& out) {
  collect();
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  return true;
}

asio::awaitable<AudioItem> AudioQueue::get() {
  collect();
  while (items_.empty()) {
    signal_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::operation_aborted && items_.empty()) {
      // Woken without an item: the wait itself was cancelled (the session is ending).
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
  }
  AudioItem it = std::move(items_.front());
  items_.pop_front();
  co_return it;
}

asio::thread_pool& POOL() {
  static asio::thread_pool pool(4);
  return pool;
}

asio::awaitable<void> _drain_queue() {
  AudioQueue* q = AUDIO_Q.load();
  AudioItem dropped;
  while (q && q->try_get(dropped)) {
  }
  co_return;
}

// ---- status ------------------------------------------------------------------------------------

Status status() {
  std::lock_guard g(W().status_mu);
  return W().status;
}

void _set_error_clear_secs(double secs) {
  g_error_clear_secs = secs;
}

void _status(std::string_view s) {
  {
    std::lock_guard g(W().status_mu);
    W().status = Status{std::string(s), now()};
  }
  if (s != "error") return;
  // The error shows for a moment, then the word (not its time) falls back to idle, unless another
  // word replaced it in between.
  double wait = g_error_clear_secs.load();
  std::thread([wait] {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    std::lock_guard g(W().status_mu);
    if (W().status.word == "error") W().status.word = "idle";
  }).detach();
}

// ---- the worker loop ---------------------------------------------------------------------------

void _run_loop() {
  asio::io_context* ioc = nullptr;
  AudioQueue* q = nullptr;
  try {
    ioc = new asio::io_context(1);  // lives for the whole process
    q = new AudioQueue(*ioc);
  } catch (const std::exception& e) {
    // Not ready: the next dictation's start tries another worker.
    log_warning(std::string("worker loop: ") + platform::kind_of(e) + ": " + e.what());
    delete ioc;
    std::lock_guard g(W().ready_mu);
    W().worker_started = false;
    return;
  }
  auto guard = asio::make_work_guard(*ioc);
  AUDIO_Q = q;
  LOOP = ioc;
  {
    std::lock_guard g(W().ready_mu);
    W().ready = true;
  }
  W().ready_cv.notify_all();
  for (;;) {
    try {
      ioc->run();
      break;
    } catch (const std::exception& e) {
      log_warning(std::string("worker loop: ") + platform::kind_of(e) + ": " + e.what());
    }
  }
}

bool wait_ready(double secs) {
  std::unique_lock lk(W().ready_mu);
  return W().ready_cv.wait_for(lk, std::chrono::duration<double>(secs), [] { return W().ready; });
}

bool start_worker(double wait_secs) {
  {
    std::lock_guard g(W().ready_mu);
    if (!W().worker_started) {
      try {
        std::thread(_run_loop).detach();
        W().worker_started = true;
      } catch (const std::exception& e) {
        log_warning(std::string("worker thread: ") + platform::kind_of(e) + ": " + e.what());
      }
    }
  }
  return wait_ready(wait_secs);
}

// ---- microphone --------------------------------------------------------------------------------

void set_audio_input(std::shared_ptr<platform::AudioInput> in) {
  std::lock_guard g(W().stream_mu);
  W().audio = std::move(in);
}

void set_sounds(std::shared_ptr<platform::Sounds> s) {
  std::lock_guard g(W().sounds_mu);
  W().sounds = std::move(s);
}

namespace {
// Room for the longest recording the watchdog lets run, with its stop and tail.
constexpr double kRecordingSecs = MAX_TOGGLE_SECS + WATCHDOG_PERIOD + TAIL_GRACE + 1.0;
constexpr std::size_t kRecordingBytes = static_cast<std::size_t>(kRecordingSecs * SAMPLE_RATE) * 2;

// Reserves the recording on first use; later calls hand its used pages back to the system. Only
// while no stream is open.
void reset_recording() {
  std::lock_guard r(W().rec_mu);
  char* base = W().rec_base.load();
  if (!base) {
    void* p = ::mmap(nullptr, kRecordingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) throw platform::Error("MemoryError", "cannot reserve the recording");
    W().rec_cap = kRecordingBytes;
    W().rec_base = static_cast<char*>(p);
  } else if (std::size_t used = W().rec_len.load()) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::madvise(base, (used + page - 1) / page * page, MADV_DONTNEED);
  }
  W().rec_len = 0;
  W().rec_resident = 0;
}

// 16 s of audio: between two collections the callback uses 40 ms of it.
constexpr std::size_t kResidentAhead = 512 * 1024;

void prefault_locked() {
#ifdef MADV_POPULATE_WRITE
  char* base = W().rec_base.load();
  if (!base) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t want = std::min(W().rec_cap, W().rec_len.load(std::memory_order_acquire) + kResidentAhead);
  want = std::min(W().rec_cap, (want + page - 1) / page * page);
  if (want <= W().rec_resident) return;
  // The kernel fills the pages in; nothing is written from here, so the callback's own writes
  // never meet ours.
  if (::madvise(base + W().rec_resident, want - W().rec_resident, MADV_POPULATE_WRITE) == 0)
    W().rec_resident = want;
#endif
}
}  // namespace

void _audio_cb(const std::int16_t* samples, std::size_t frames) {
  // The audio system's thread: no lock, no allocation, no system call.
  const char* bytes = reinterpret_cast<const char*>(samples);
  const std::size_t n = frames * sizeof(std::int16_t);
  // Blocks the stream still delivers after the recording's end (the stop waits for them) belong to
  // no dictation.
  if (!_rec_active.load(std::memory_order_acquire)) return;
  if (char* base = W().rec_base.load(std::memory_order_acquire)) {
    const std::size_t len = W().rec_len.load(std::memory_order_relaxed);
    const std::size_t take = std::min(n, W().rec_cap - len);  // beyond the reserve: cut off
    std::memcpy(base + len, bytes, take);
    W().rec_len.store(len + take, std::memory_order_release);
  }
  if (AudioQueue* q = AUDIO_Q.load(std::memory_order_acquire)) q->push_block(bytes, n);
}

void _prefault_recording() {
  std::lock_guard g(W().rec_mu);
  prefault_locked();
}

std::string rec_buf() {
  std::lock_guard g(W().rec_mu);
  char* base = W().rec_base.load();
  if (!base) return {};
  return std::string(base, W().rec_len.load(std::memory_order_acquire));
}

std::string rec_since(std::size_t from) {
  std::lock_guard g(W().rec_mu);
  char* base = W().rec_base.load();
  const std::size_t len = W().rec_len.load(std::memory_order_acquire);
  if (!base || from >= len) return {};
  return std::string(base + from, len - from);
}

void open_stream() {
  std::lock_guard g(W().stream_mu);
  if (!W().audio) W().audio = platform::make_audio_input();
  if (W().stream_open) {
    W().audio->close();
    W().stream_open = false;
  }
  _rec_active = false;
  reset_recording();  // no callback runs now
  _prefault_recording();
  _rec_active = true;
  asio::io_context* loop = LOOP.load();
  if (AudioQueue* q = AUDIO_Q.load(); loop && q) {
    asio::post(*loop, [q] { q->collect_while(_rec_active, &_prefault_recording); });
  }
  W().audio->open(SAMPLE_RATE, &_audio_cb);
  W().stream_open = true;
  ++W().stream_gen;
}

namespace {

// Ends the recording at once and returns the open stream's number, for close_stream_of.
std::uint64_t cut_stream() noexcept {
  _rec_active = false;
  std::lock_guard g(W().stream_mu);
  return W().stream_gen;
}

// Closes the stream numbered `gen`, not one opened since.
void close_stream_of(std::uint64_t gen) noexcept {
  std::lock_guard g(W().stream_mu);
  if (!W().stream_open || W().stream_gen != gen) return;
  try {
    W().audio->close();
  } catch (...) {
  }
  W().stream_open = false;
}

}  // namespace

void close_stream() noexcept {
  _rec_active = false;
  std::lock_guard g(W().stream_mu);
  if (!W().stream_open) return;
  try {
    W().audio->close();
  } catch (...) {
  }
  W().stream_open = false;
}

void play(std::string_view name) {
  try {
    sounds()->play(name);
  } catch (...) {
  }
}

// ---- one dictation -----------------------------------------------------------------------------

void start_session() {
  if (_processing.load()) return;
  if (!LOOP.load()) {
    // Without the worker's loop no dictation task would ever run and _processing would stay set
    // for good, dropping every later press. Refuse this one and get a worker going for the next.
    close_stream();
    log_warning("worker not ready");
    _status("error");
    play("Basso");
    start_worker(0);
    return;
  }
  if (_processing.exchange(true)) return;  // a retry from the menu took the worker meanwhile
  _ensure_watchdog();
  if (asio::io_context* loop = LOOP.load()) {
    // Blocks of an earlier dictation are thrown away before the new stream opens.
    try {
      auto done = asio::co_spawn(*loop, _drain_queue(), asio::use_future);
      done.wait_for(std::chrono::seconds(1));
    } catch (...) {
    }
  }
  try {
    open_stream();
  } catch (const std::exception& e) {
    _processing = false;
    log_warning("open_stream failed: " + platform::kind_of(e) + ": " + e.what());
    _status("error");
    play("Basso");
    return;
  }
  play("Tink");
  _status("recording");
  std::string lang = LANGUAGE_CODE.get();
  log_info("session start (lang=" + (lang.empty() ? std::string("auto") : lang) + ", mode=" + mode_str() +
           ")");
  console("🔴 Aufnahme … (sprich)\n");
  if (asio::io_context* loop = LOOP.load()) {
    asio::co_spawn(*loop, run_session(), asio::detached);
  }
}

void stop_session() {
  std::thread([] {
    // The tail: the last words are still being spoken when the key goes up.
    std::this_thread::sleep_for(std::chrono::duration<double>(TAIL_GRACE));
    // The end marker goes out as the recording ends; the microphone's stop, which waits for the
    // audio system to hand over its last buffers (a few milliseconds, none of them recorded any
    // more), comes after it rather than before.
    const std::uint64_t gen = cut_stream();
    asio::io_context* loop = LOOP.load();
    AudioQueue* q = AUDIO_Q.load();
    if (loop && q) asio::post(*loop, [q] { q->put(COMMIT); });
    close_stream_of(gen);
  }).detach();
}

}  // namespace dictate_rt
