// The network side: HTTP/1.1 (optionally over TLS) on one io_context run by a few threads; each
// connection is one coroutine, and the handlers run on a pool for blocking work. A WebSocket upgrade
// to the live transcription's path turns the connection into a live session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/api.h"
#include "server/realtime.h"

namespace spdlog {
class logger;
}

namespace backend {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  unsigned threads = 1;
  unsigned blocking_threads = 2;  // the pool the handlers run on
  unsigned max_connections = 256;
  std::chrono::milliseconds header_timeout{10'000};  // also the idle time between requests
  std::chrono::milliseconds body_timeout{60'000};
  std::filesystem::path tls_cert, tls_key;  // both set: HTTPS
  bool reuse_port = false;
  unsigned max_realtime_sessions = 2;  // live transcriptions at once; more get 503
  RealtimeLimits realtime;
};

class HttpServer {
 public:
  // Binds and listens at once (throws std::runtime_error when it cannot); serving starts with start().
  // `access_log` gets one line per request; null: none.
  HttpServer(Api& api, ServerConfig config, std::shared_ptr<spdlog::logger> access_log = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Starts the threads and returns.
  void start();
  // Stops accepting, ends every connection and joins the threads. Safe to call more than once.
  void stop();
  // Blocks until stop() or SIGINT/SIGTERM.
  void run_until_signal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace backend
