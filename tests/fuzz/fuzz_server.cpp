// The back end answers any request without throwing: method, target, headers and body come from the
// input ("METHOD TARGET\nName: value\n...\n\nbody"), against a real database and the real decoders,
// with a transcriber that answers at once. Every 64 inputs the database and the service start afresh:
// the cost of an input must not grow with the data of all those before it (a support thread that
// every earlier input added to, say), and a fresh one for each input would run eight times slower.
// A finding that needs earlier inputs shows when the last ones before it are replayed with it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/api.h"

namespace {

struct Echo : backend::Transcriber {
  std::string transcribe(std::span<const std::int16_t> pcm, const std::string&) override {
    return "samples " + std::to_string(pcm.size());
  }
};

std::filesystem::path g_dir;
backend::Engines g_engines;
std::unique_ptr<backend::Storage> g_storage;
std::unique_ptr<backend::Api> g_api;
unsigned g_inputs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  g_dir = std::filesystem::path(shm) / ("talvona-fuzz-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  std::atexit([] {
    g_api.reset();
    g_storage.reset();
    std::filesystem::remove_all(g_dir);
  });
  g_engines.transcriber = std::make_shared<Echo>();
  g_engines.clean = [](const std::string& text, const std::string&) { return text; };
  g_engines.realtime_token = [](const std::string& device) { return "token-" + device; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  backend::Request req;
  auto line = [&in] {
    auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return l;
  };
  std::string_view first = line();
  auto sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  while (!in.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[name] = std::string(value);
  }
  req.body = std::string(in);
  if (req.body.size() > backend::Api::body_limit(req.target)) return 0;  // the server refuses it unread
  if (g_inputs++ % 64 == 0) {
    g_api.reset();
    g_storage.reset();
    std::filesystem::remove_all(g_dir);
    std::filesystem::create_directories(g_dir);
    g_storage = backend::open_sqlite(g_dir / "talvona.db");
    g_api = std::make_unique<backend::Api>(*g_storage, g_engines, backend::ApiConfig{},
                                           [] { return std::int64_t{1'800'000'000}; });
  }
  const backend::Response res = g_api->handle(req);
  if (res.status < 200 || res.status > 599) std::abort();
  if (res.content_type == "application/json" && res.file.empty() &&
      nlohmann::json::parse(res.body, nullptr, false).is_discarded())
    std::abort();
  return 0;
}
