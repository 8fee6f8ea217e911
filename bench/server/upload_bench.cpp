// From the last byte of a 60 s WAV upload to the answer, over loopback: the service's own share
// (a transcriber that answers at once) and the whole of it with the offline engine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/speech_like.h"
#include "providers/providers.h"
#include "server/api.h"
#include "server/http_server.h"
#include "server/storage.h"

namespace {

class Instant : public backend::Transcriber {
 public:
  std::string transcribe(std::span<const std::int16_t> pcm, const std::string&) override {
    return std::to_string(pcm.size());
  }
};

struct Fixture {
  explicit Fixture(std::shared_ptr<backend::Transcriber> t) {
    char tmpl[] = "/tmp/talvona-upload-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    storage = backend::open_sqlite(dir / "talvona.db");
    backend::Engines engines;
    engines.transcriber = std::move(t);
    api = std::make_unique<backend::Api>(*storage, engines, backend::ApiConfig{});
    backend::ServerConfig cfg;
    cfg.threads = 2;
    server = std::make_unique<backend::HttpServer>(*api, cfg);
    server->start();
  }
  ~Fixture() {
    server->stop();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<backend::Storage> storage;
  std::unique_ptr<backend::Api> api;
  std::unique_ptr<backend::HttpServer> server;
};

// Sends the whole request, then times from the moment the last byte was handed over until the
// answer's head arrives.
double last_byte_to_answer_ms(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<std::size_t>(n);
  }
  const auto last_byte = std::chrono::steady_clock::now();
  char buf[4096];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto answered = std::chrono::steady_clock::now();
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("no 200: " + got.substr(0, 40));
  return std::chrono::duration<double, std::milli>(answered - last_byte).count();
}

std::string upload_request(double secs) {
  const std::string wav = providers::_wav_from_pcm(fakes::speech_like_pcm(secs));
  return "POST /api_talvona_stt.php?secs=" + std::to_string(static_cast<int>(secs)) +
         "&lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Talvona-Device: 0123456789abcdef0123456789abcdef\r\n"
         "Content-Type: audio/wav\r\nConnection: close\r\nContent-Length: " +
         std::to_string(wav.size()) + "\r\n\r\n" + wav;
}

void run(benchmark::State& state, std::shared_ptr<backend::Transcriber> engine) {
  Fixture f(std::move(engine));
  const std::string request = upload_request(60.0);
  for (auto _ : state) {
    const double ms = last_byte_to_answer_ms(f.server->port(), request);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["upload_MB"] = request.size() / 1e6;
}

void BM_Upload60s_ServiceOnly(benchmark::State& state) {
  run(state, std::make_shared<Instant>());
}
BENCHMARK(BM_Upload60s_ServiceOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Upload60s_OfflineEngine(benchmark::State& state) {
  auto engine = backend::make_offline_transcriber(1);
  engine->transcribe(std::vector<std::int16_t>(16000, 0), "en");  // the decoder is warm before timing
  run(state, std::move(engine));
}
BENCHMARK(BM_Upload60s_OfflineEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
