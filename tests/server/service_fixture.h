// A real talvona-server on loopback (in this process, on a free port) with real SQLite storage in a
// temporary folder, pointed at by the program's own service client.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "server/api.h"
#include "server/http_server.h"
#include "server/storage.h"

namespace backend::testing {

// Stands in for a speech engine: remembers what it was given and answers a fixed text.
class RecordingTranscriber : public Transcriber {
 public:
  std::string answer = "hello world";
  std::string transcribe(std::span<const std::int16_t> pcm, const std::string& lang) override {
    std::lock_guard lock(mu);
    samples.push_back(pcm.size());
    langs.push_back(lang);
    return answer;
  }
  std::mutex mu;
  std::vector<std::size_t> samples;
  std::vector<std::string> langs;
};

// Keeps the program's identity file and the server's data out of the real home folder.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/talvona-server-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

struct ServiceOptions {
  ApiConfig api;
  ServerConfig server;
  Engines engines;
  Api::Clock clock;
};

class Service {
 public:
  explicit Service(ServiceOptions opt = {}) {
    std::filesystem::create_directories(dir.path / "home");
    setenv("HOME", (dir.path / "home").c_str(), 1);
    storage = open_sqlite(dir.path / "data" / "talvona.db");
    if (!opt.engines.transcriber) opt.engines.transcriber = transcriber;
    api = std::make_unique<Api>(*storage, opt.engines, opt.api, opt.clock);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text, true);
    log = std::make_shared<spdlog::logger>("access-test", sink);
    log->set_pattern("%v");
    opt.server.port = 0;
    server = std::make_unique<HttpServer>(*api, opt.server, log);
    server->start();
    setenv("TALVONA_SERVICE_ORIGIN", origin().c_str(), 1);
  }
  ~Service() {
    server->stop();
    unsetenv("TALVONA_SERVICE_ORIGIN");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::string access_log() {
    log->flush();
    return log_text.str();
  }

  TempDir dir;
  std::shared_ptr<RecordingTranscriber> transcriber = std::make_shared<RecordingTranscriber>();
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Api> api;
  std::ostringstream log_text;
  std::shared_ptr<spdlog::logger> log;
  std::unique_ptr<HttpServer> server;
};

}  // namespace backend::testing
