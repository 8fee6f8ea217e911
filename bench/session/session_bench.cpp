// Costs of a dictation's own work: encoding one realtime chunk, and the time from the end of the
// recording to the last byte of the batch upload, against a plain libcurl upload of the same bytes.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/insert.h"
#include "core/realtime.h"
#include "core/session.h"
#include "core/worker.h"
#include "core/worker_loop.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_sounds.h"
#include "fakes/fed_audio_input.h"
#include "fakes/wait.h"
#include "providers/providers.h"

namespace {

using namespace dictate_rt;
using Clock = std::chrono::steady_clock;

void BM_ChunkMessage100ms(benchmark::State& state) {
  std::string pcm(SAMPLE_RATE / 10 * 2, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 37);
  for (auto _ : state) benchmark::DoNotOptimize(chunk_message(pcm, false));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pcm.size()));
}
BENCHMARK(BM_ChunkMessage100ms)->Repetitions(9)->ReportAggregatesOnly(true);

// A transcription endpoint that answers at once and notes when a whole request body had arrived.
struct Receiver {
  Receiver() {
    srv.Post("/api_talvona_stt.php", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        arrived = Clock::now();
        bytes = req.body.size();
        ++count;
      }
      cv.notify_all();
      res.set_content(R"({"text":"ok"})", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
  }
  ~Receiver() {
    srv.stop();
    th.join();
  }
  Clock::time_point wait_next(int before) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return count > before; });
    return arrived;
  }
  int requests() {
    std::lock_guard g(mu);
    return count;
  }
  httplib::Server srv;
  int port = 0;
  std::thread th;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point arrived;
  std::size_t bytes = 0;
  int count = 0;
};

Receiver* g_rx = nullptr;
std::shared_ptr<fakes::FedAudioInput> g_mic;
constexpr double kSecs = 60;
double g_session_median = 0, g_curl_median = 0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_BatchUploadAfterCommit60s(benchmark::State& state) {
  std::vector<double> times;
  std::vector<std::int16_t> block(1600);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 13);
  for (auto _ : state) {
    start_session();
    for (int i = 0; i < kSecs * 10; ++i) g_mic->feed(block);
    close_stream();
    const int before = g_rx->requests();
    auto t0 = Clock::now();
    boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
    auto t1 = g_rx->wait_next(before);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    times.push_back(secs);
    fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(30));
  }
  g_session_median = median(times);
}
BENCHMARK(BM_BatchUploadAfterCommit60s)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

void BM_PlainCurlUpload60s(benchmark::State& state) {
  std::string pcm;
  std::vector<std::int16_t> block(1600);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 13);
  for (int i = 0; i < kSecs * 10; ++i)
    pcm.append(reinterpret_cast<const char*>(block.data()), block.size() * 2);
  const std::string wav = providers::_wav_from_pcm(pcm);
  const std::string url = "http://127.0.0.1:" + std::to_string(g_rx->port) + "/api_talvona_stt.php?secs=60";
  std::vector<double> times;
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: audio/wav");
    h = curl_slist_append(h, "X-Talvona-Device: bench");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, wav.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(wav.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const int before = g_rx->requests();
    auto t0 = Clock::now();
    curl_easy_perform(c);
    auto t1 = g_rx->wait_next(before);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    times.push_back(secs);
  }
  g_curl_median = median(times);
}
BENCHMARK(BM_PlainCurlUpload60s)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto home = std::filesystem::temp_directory_path() / ("talvona-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // No audio converter on the PATH and an encoder that gives up at once: the upload is the WAV
  // payload, as in the plain upload.
  std::filesystem::create_directories(home / "bin");
  ::setenv("PATH", (home / "bin").c_str(), 1);
  set_upload_encoder([] { return providers::AacStream::create(0); });
  curl_global_init(CURL_GLOBAL_ALL);
  Receiver rx;
  g_rx = &rx;
  ::setenv("TALVONA_SERVICE_ORIGIN", ("http://127.0.0.1:" + std::to_string(rx.port)).c_str(), 1);
  ::setenv("TALVONA_TOKEN_URL", ("http://127.0.0.1:" + std::to_string(rx.port) + "/no-token").c_str(), 1);
  g_mic = std::make_shared<fakes::FedAudioInput>();
  set_audio_input(g_mic);
  set_sounds(std::make_shared<fakes::FakeSounds>());
  auto pb = std::make_shared<fakes::FakePasteboard>();
  set_pasteboard(pb);
  set_key_poster(std::make_shared<fakes::FakeKeyPoster>());
  set_sleeper([](double) {});
  start_worker(5);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_curl_median > 0 && g_session_median > 0)
    std::printf(
        "COMMIT -> last byte of the 60 s batch upload: session %.2f ms, plain libcurl %.2f ms, ratio %.2f\n",
        g_session_median * 1e3, g_curl_median * 1e3, g_session_median / g_curl_median);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
