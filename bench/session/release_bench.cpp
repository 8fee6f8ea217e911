// From the key's release to the text handed to the key poster, less the fixed waits (the 0.35 s
// tail and the 0.08 s before the paste), for 5 s and 60 s dictations, with and without compression,
// against a loopback HTTP and a loopback HTTPS back end (a self-signed certificate the client is told
// to trust) that answers at once. Also counts the connections (and so TLS handshakes) that begin
// after the release.
//
// "now": whole dictations through the worker: the upload is encoded while recording and goes out on
// the connection opened when recording started. "before": the same recording after the release as
// the program handled it before, on a back end never warmed: the ffmpeg child process over
// temporary files, then the upload on a connection of its own.
//
// Run: release_bench [repetitions] >/dev/null (the table is on standard error).
// The microphone is fed at 20 times real time in 0.1 s blocks (a 60 s dictation takes 3 s); the
// release is the end marker entering the queue after the last block, where the tail would end.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/insert.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/worker.h"
#include "core/worker_loop.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_sounds.h"
#include "fakes/fed_audio_input.h"
#include "fakes/speech_like.h"
#include "fakes/wait.h"
#include "platform/process.h"
#include "providers/providers.h"
#include "service/http.h"

namespace {

using namespace dictate_rt;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The service back end on loopback: answers at once, notes when and on which connection each
// request arrived.
class Backend {
 public:
  Backend(bool tls, const fs::path& cert, const fs::path& key) {
    if (tls)
      srv_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    else
      srv_ = std::make_unique<httplib::Server>();
    auto note = [this](const httplib::Request& req) {
      std::lock_guard g(mu_);
      seen_.push_back({Clock::now(), req.remote_port});
    };
    srv_->Get("/", [note](const httplib::Request& req, httplib::Response&) { note(req); });
    srv_->Post("/api_talvona_stt.php", [note](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(R"({"text":"Hallo Welt"})", "application/json");
    });
    srv_->set_keep_alive_max_count(100000);
    srv_->set_keep_alive_timeout(10);  // as the program's own back end keeps idle connections
    port_ = srv_->bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    origin_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  ~Backend() {
    srv_->stop();
    th_.join();
  }
  const std::string& origin() const { return origin_; }
  // Connections whose first request arrived after `t`.
  int new_connections_after(Clock::time_point t) {
    std::lock_guard g(mu_);
    std::set<int> before, after;
    for (const auto& [at, port] : seen_) (at <= t ? before : after).insert(port);
    int n = 0;
    for (int p : after) n += before.count(p) ? 0 : 1;
    return n;
  }
  std::size_t requests() {
    std::lock_guard g(mu_);
    return seen_.size();
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
  std::string origin_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, int>> seen_;
};

std::shared_ptr<fakes::FedAudioInput> g_mic;
std::shared_ptr<fakes::FakeKeyPoster> g_keys;
std::mutex g_mu;
std::condition_variable g_cv;
std::optional<Clock::time_point> g_pasted;

struct Result {
  double ms = 0;
  int connections = 0;  // begun after the release
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One whole dictation of `pcm` through the worker.
Result dictate_now(Backend& be, const std::string& pcm, bool compress) {
  ::setenv("TALVONA_SERVICE_ORIGIN", be.origin().c_str(), 1);
  set_upload_encoder(compress ? std::function<std::unique_ptr<providers::AacStream>()>{}
                              : [] { return providers::AacStream::create(0); });  // fails: WAV
  {
    std::lock_guard g(g_mu);
    g_pasted.reset();
  }
  start_session();
  const std::size_t block = SAMPLE_RATE / 10;  // 0.1 s
  for (std::size_t at = 0; at < pcm.size(); at += block * 2) {
    const std::size_t n = std::min(block, (pcm.size() - at) / 2);
    std::vector<std::int16_t> b(n);
    std::memcpy(b.data(), pcm.data() + at, n * 2);
    g_mic->feed(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // 20 times real time
  }
  close_stream();
  const auto t0 = Clock::now();
  boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
  Result r;
  {
    std::unique_lock lk(g_mu);
    g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_pasted.has_value(); });
    if (g_pasted) r.ms = std::chrono::duration<double, std::milli>(*g_pasted - t0).count();
  }
  fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(30));
  r.connections = be.new_connections_after(t0);
  return r;
}

// The same recording after the release as before: WAV payload, the converter as a child process,
// the upload on a fresh connection, the reply read, the text handed on.
Result dictate_before(Backend& be, const std::string& pcm, bool compress) {
  const auto t0 = Clock::now();
  const std::string wav = providers::_wav_from_pcm(pcm);
  auto [body, type] = compress ? providers::_compress_audio_with_tool(wav)
                               : std::pair<std::string, std::string>{wav, "audio/wav"};
  auto reply = device::http_post(be.origin() + "/api_talvona_stt.php?secs=5",
                                 {{"X-Talvona-Device", "bench"}, {"Content-Type", type}}, std::move(body),
                                 std::chrono::seconds(30));
  Result r;
  if (reply.status == 200) r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.connections = be.new_connections_after(t0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto home = fs::temp_directory_path() / ("talvona-release-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TALVONA_TOKEN_URL", "", 1);  // as shipped: batch only
  if (!platform::find_program("ffmpeg"))
    std::fprintf(stderr, "note: no ffmpeg on the PATH, 'before' sends WAV\n");

  // A self-signed certificate for 127.0.0.1, trusted by the client through TALVONA_CA_FILE.
  const fs::path cert = home / "cert.pem", key = home / "key.pem";
  const std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "cannot make a certificate (openssl)\n");
    return 1;
  }
  ::setenv("TALVONA_CA_FILE", cert.c_str(), 1);

  g_mic = std::make_shared<fakes::FedAudioInput>();
  set_audio_input(g_mic);
  set_sounds(std::make_shared<fakes::FakeSounds>());
  auto pb = std::make_shared<fakes::FakePasteboard>();
  set_pasteboard(pb);
  g_keys = std::make_shared<fakes::FakeKeyPoster>();
  g_keys->set_on_post([](int, bool) {
    std::lock_guard g(g_mu);
    if (!g_pasted) g_pasted = Clock::now();
    g_cv.notify_all();
  });
  set_key_poster(g_keys);
  set_sleeper([](double) {});  // the fixed waits of the paste are left out
  CLEAN_ON = false;
  AUTO_ENTER = false;
  if (!start_worker(5)) return 1;

  std::printf(
      "key release -> text at the key poster, less the fixed waits; median of %d (ms);\n"
      "connections (TLS handshakes on https) begun after the release, per dictation\n\n",
      reps);
  std::fprintf(stderr, "%-6s %-6s %-9s | %10s %5s | %10s %5s\n", "audio", "proto", "upload", "before ms",
               "conn", "now ms", "conn");
  for (double secs : {5.0, 60.0}) {
    const std::string pcm = fakes::speech_like_pcm(secs);
    for (bool tls : {false, true}) {
      for (bool compress : {true, false}) {
        // Fresh back ends per row: "before" never sees a warm-up.
        Backend now_be(tls, cert, key), before_be(tls, cert, key);
        std::vector<double> now_ms, before_ms;
        int now_conn = 0, before_conn = 0;
        dictate_now(now_be, pcm, compress);  // warm-up of the process (pool threads, identity)
        for (int i = 0; i < reps; ++i) {
          Result b = dictate_before(before_be, pcm, compress);
          Result n = dictate_now(now_be, pcm, compress);
          before_ms.push_back(b.ms);
          now_ms.push_back(n.ms);
          before_conn = std::max(before_conn, b.connections);
          now_conn = std::max(now_conn, n.connections);
        }
        std::fprintf(stderr, "%-6s %-6s %-9s | %10.1f %5d | %10.1f %5d\n", secs < 10 ? "5 s" : "60 s",
                     tls ? "https" : "http", compress ? "AAC" : "WAV", median(before_ms), before_conn,
                     median(now_ms), now_conn);
        std::fflush(stderr);
      }
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
