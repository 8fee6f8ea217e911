// The audio callback's cost per 512-sample block (append to the recording + hand-over to the
// worker), how many allocations it makes, and how long a block takes to reach a dictation waiting
// on the worker's queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <new>
#include <vector>

#include "core/worker.h"
#include "core/worker_loop.h"
#include "fakes/fed_audio_input.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace dictate_rt;
namespace asio = boost::asio;

// Empties the queue on the loop, as a running dictation would.
void drain() {
  std::promise<void> done;
  asio::post(*LOOP.load(), [&] {
    AudioItem it;
    while (AUDIO_Q.load()->try_get(it)) {
    }
    _prefault_recording();  // the collector's other duty, as in a running dictation
    done.set_value();
  });
  done.get_future().wait();
}

// An open stream whose blocks the benchmark delivers itself by calling the callback.
void open_quiet_stream() {
  static auto mic = std::make_shared<fakes::FedAudioInput>();
  set_audio_input(mic);
  open_stream();
}

void BM_AudioCallback(benchmark::State& state) {
  start_worker();
  open_quiet_stream();
  std::vector<std::int16_t> block(512, 1234);
  long blocks = 0;
  long allocs_before = g_allocs.load();
  for (auto _ : state) {
    t_counting = true;
    _audio_cb(block.data(), block.size());
    t_counting = false;
    if (++blocks % 256 == 0) {
      state.PauseTiming();
      drain();
      // A new dictation every 16 MB, so that every block is appended to the recording.
      if (blocks % 16384 == 0) open_quiet_stream();
      state.ResumeTiming();
    }
  }
  drain();
  double per_block = double(g_allocs.load() - allocs_before) / double(blocks);
  state.counters["allocs_per_block"] = per_block;
  // A growing buffer reallocates about log2(final size / first size) times in all.
  state.counters["recording_MB"] = double(rec_buf().size()) / 1e6;
  close_stream();
}
BENCHMARK(BM_AudioCallback)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("median", [](const std::vector<double>& v) {
      auto s = v;
      std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
      return s[s.size() / 2];
    });

// From the callback's hand-over until a dictation waiting on the queue has the block, with a
// stream open as in a dictation.
void BM_HandoverToQueue(benchmark::State& state) {
  start_worker();
  open_quiet_stream();
  std::vector<std::int16_t> block(512, 1234);
  for (auto _ : state) {
    state.PauseTiming();
    drain();
    std::promise<void> got;
    auto fut = got.get_future();
    std::promise<void> waiting;
    asio::co_spawn(
        *LOOP.load(),
        [&]() -> asio::awaitable<void> {
          waiting.set_value();
          co_await AUDIO_Q.load()->get();
          got.set_value();
        },
        asio::detached);
    waiting.get_future().wait();
    state.ResumeTiming();
    _audio_cb(block.data(), block.size());
    fut.wait();
  }
  close_stream();
}
BENCHMARK(BM_HandoverToQueue)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
