#include "server/http_server.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace backend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_values = asio::as_tuple(asio::use_awaitable);

namespace {

// Counts a connection for as long as its coroutine lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<unsigned>& n) : n_(n) { ++n_; }
  ~ConnectionCount() { --n_; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<unsigned>& n_;
};

// One live session's state, shared by its coroutines on the connection's strand (no lock). The
// reader queues the audio, the decoder works through the queue in order on the pool, the writer
// alone writes to the socket, and the idle watch closes a session that stopped talking.
struct LiveSession {
  explicit LiveSession(const asio::any_io_executor& ex) : wake_decoder(ex), wake_writer(ex), idle(ex) {}

  std::deque<AudioChunk> queue;  // received, not yet decoded
  std::size_t queued_bytes = 0;
  std::deque<std::string> outbox;  // messages for the writer
  bool reading = true, decoding = true;
  bool closing = false;  // the writer closes the WebSocket once the outbox is sent
  websocket::close_reason close_why;
  Clock::time_point last_message = Clock::now();
  Clock::time_point last_partial{};
  std::string latest, sent;  // the newest hypothesis, and the one last sent
  asio::steady_timer wake_decoder, wake_writer, idle;

  void send(std::string message) {
    outbox.push_back(std::move(message));
    wake_writer.cancel();
  }
  // A final error message, then the close; the queued audio is dropped.
  void fail(std::string_view type, std::string_view why) {
    if (closing) return;
    send(error_message(type, why));
    close(websocket::close_code::policy_error, why);
  }
  void close(websocket::close_code code, std::string_view why) {
    if (closing) return;
    closing = true;
    close_why = websocket::close_reason(code, std::string(why.substr(0, 120)));
    queue.clear();
    queued_bytes = 0;
    wake_writer.cancel();
    wake_decoder.cancel();
  }
};

// Waits until another coroutine of the session cancels the timer.
asio::awaitable<void> wait_for_wake(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(as_values);
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::Impl {
  Impl(Api& a, ServerConfig c, std::shared_ptr<spdlog::logger> l)
      : api(a),
        cfg(std::move(c)),
        log(std::move(l)),
        pool(std::max(1u, cfg.blocking_threads)),
        acceptor(ioc) {}

  Api& api;
  ServerConfig cfg;
  std::shared_ptr<spdlog::logger> log;
  std::optional<asio::ssl::context> tls;  // outlives every connection (declared before ioc)
  std::atomic<unsigned> active{0};
  asio::io_context ioc;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool started = false, stopped = false;

  void access(std::string_view method, std::string_view target, unsigned status, std::size_t bytes,
              Clock::time_point since, const std::string& tag) {
    if (!log) return;
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    log->info("{} {} {} {} {:.1f}ms {}", method, target_path(target), status, bytes, ms, tag);
  }

  // Answers with an error and closes: the rest of the request is not read. The close lingers
  // briefly, so that a client still sending its body receives the answer rather than a reset.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, unsigned version, int status, std::string_view message) {
    Response r = error_reply(status, message);
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::server, "talvona-server");
    res.set(http::field::content_type, r.content_type);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(std::chrono::seconds(5));
    co_await http::async_write(stream, res, as_values);
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    for (;;) {
      auto [ec, n] = co_await lowest.async_read_some(asio::buffer(sink), as_values);
      if (ec) break;
    }
  }

  template <class Stream>
  asio::awaitable<void> write(Stream& stream, const Request& req, Response res, unsigned version,
                              bool keep_alive, Clock::time_point since) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(cfg.body_timeout);
    auto fill = [&](auto& msg) {
      msg.set(http::field::server, "talvona-server");
      msg.set(http::field::content_type, res.content_type);
      for (const auto& [name, value] : res.headers) msg.set(name, value);
      msg.keep_alive(keep_alive);
      msg.prepare_payload();
    };
    if (!res.file.empty()) {
      http::response<http::file_body> msg{http::status::ok, version};
      beast::error_code ec;
      msg.body().open(res.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        fill(msg);
        access(req.method, req.target, 200, msg.body().size(), since, res.device_tag);
        co_await http::async_write(stream, msg, as_values);
        co_return;
      }
      const std::string tag = res.device_tag;
      res = error_reply(404, "no disk image here");
      res.device_tag = tag;
    }
    http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
    msg.body() = std::move(res.body);
    fill(msg);
    // Logged before the write, so the line is there by the time the client has its answer.
    access(req.method, req.target, res.status, msg.body().size(), since, res.device_tag);
    co_await http::async_write(stream, msg, as_values);
  }

  // ---- The live transcription over a WebSocket

  std::atomic<unsigned> live{0};
  std::atomic<std::uint64_t> live_ids{0};

  template <class Ws>
  asio::awaitable<void> live_reader(Ws& ws, LiveSession& s) {
    beast::flat_buffer buf;
    while (!s.closing) {
      auto [ec, n] = co_await ws.async_read(buf, as_values);
      if (ec == websocket::error::message_too_big) s.fail("error", "the message is too large");
      if (ec) break;  // the client closed, the idle close went through, or the link broke
      s.last_message = Clock::now();
      if (!ws.got_text()) {
        s.fail("error", "audio comes in text messages");
        break;
      }
      const auto data = buf.cdata();
      auto parsed =
          parse_realtime_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buf.consume(buf.size());
      if (auto* bad = std::get_if<BadMessage>(&parsed)) {
        s.fail("error", bad->why);
        break;
      }
      auto& chunk = std::get<AudioChunk>(parsed);
      s.queued_bytes += chunk.pcm.size() * sizeof(std::int16_t);
      if (s.queued_bytes > cfg.realtime.max_queued_bytes) {
        s.fail("queue_overflow", "the audio arrives faster than it is recognised");
        break;
      }
      s.queue.push_back(std::move(chunk));
      s.wake_decoder.cancel();
    }
    s.reading = false;
    s.wake_decoder.cancel();
    s.wake_writer.cancel();
    s.idle.cancel();
  }

  asio::awaitable<void> live_decoder(LiveSession& s, std::unique_ptr<RealtimeDecoder> dec,
                                     std::string device) {
    for (;;) {
      while (s.queue.empty() && s.reading && !s.closing) co_await wait_for_wake(s.wake_decoder);
      if (s.queue.empty() || !s.reading || s.closing) break;
      // What piled up while the last piece was decoded goes in as one, up to the next commit.
      AudioChunk work = std::move(s.queue.front());
      s.queue.pop_front();
      while (!work.commit && !s.queue.empty()) {
        work.pcm.insert(work.pcm.end(), s.queue.front().pcm.begin(), s.queue.front().pcm.end());
        work.commit = s.queue.front().commit;
        s.queue.pop_front();
      }
      const std::size_t bytes = work.pcm.size() * sizeof(std::int16_t);
      struct Outcome {
        RealtimeDecoder::Step step;
        std::string failure;
      };
      auto job = [&dec, &work]() -> asio::awaitable<Outcome> {
        Outcome o;
        try {
          o.step = dec->feed(work);
        } catch (const std::exception& e) {
          o.failure = e.what();
        }
        co_return o;
      };
      Outcome o = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
      s.queued_bytes -= std::min(s.queued_bytes, bytes);
      if (s.closing) break;
      if (!o.failure.empty()) {
        spdlog::warn("live transcription: {}", o.failure);
        s.fail("error", "recognition failed");
        break;
      }
      if (o.step.too_long) {
        s.fail("error", "the utterance is too long");
        break;
      }
      if (o.step.partial) s.latest = *o.step.partial;
      if (o.step.committed && !api.book_live_audio(device, o.step.committed_samples / 16000.0)) {
        s.fail("quota_exceeded", "hourly transcription quota used up");
        break;
      }
      if (o.step.committed) {
        s.send(committed_message(*o.step.committed));
        s.latest.clear();
        s.sent.clear();
      } else if (!s.latest.empty() && s.latest != s.sent &&
                 Clock::now() - s.last_partial >= cfg.realtime.partial_every) {
        s.send(partial_message(s.latest));
        s.sent = s.latest;
        s.last_partial = Clock::now();
      }
    }
    // The decoder goes back to the engine on the pool: ending an utterance is work.
    auto drop = [d = std::move(dec)]() mutable -> asio::awaitable<void> {
      d.reset();
      co_return;
    };
    co_await asio::co_spawn(pool, std::move(drop), asio::use_awaitable);
    s.decoding = false;
    s.wake_writer.cancel();
  }

  template <class Ws>
  asio::awaitable<void> live_writer(Ws& ws, LiveSession& s) {
    for (;;) {
      while (s.outbox.empty() && !s.closing && (s.reading || s.decoding))
        co_await wait_for_wake(s.wake_writer);
      if (!s.outbox.empty()) {
        const std::string message = std::move(s.outbox.front());
        s.outbox.pop_front();
        auto [ec, n] = co_await ws.async_write(asio::buffer(message), as_values);
        if (!ec) continue;
        beast::get_lowest_layer(ws).socket().close(ec);  // the reader wakes with an error
        break;
      }
      if (s.closing && ws.is_open()) co_await ws.async_close(s.close_why, as_values);
      break;
    }
    s.outbox.clear();
  }

  asio::awaitable<void> live_idle_watch(LiveSession& s) {
    while (s.reading && !s.closing) {
      s.idle.expires_at(s.last_message + cfg.realtime.idle);
      co_await s.idle.async_wait(as_values);
      if (s.reading && Clock::now() >= s.last_message + cfg.realtime.idle)
        s.close(websocket::close_code::policy_error, "idle");
    }
  }

  // A WebSocket upgrade to the live transcription: the token is checked (and spent) before the
  // upgrade is accepted; a refusal is a plain HTTP answer.
  template <class Stream>
  asio::awaitable<void> live_session(Stream& stream, const http::request<http::string_body>& upgrade,
                                     const Request& req, Clock::time_point since) {
    ConnectionCount count(live);
    if (live.load() > cfg.max_realtime_sessions) {
      access(req.method, req.target, 503, 0, since, "-");
      co_await refuse(stream, upgrade.version(), 503, "too many live transcriptions");
      co_return;
    }
    auto check = [this, &req]() -> asio::awaitable<RealtimeAdmission> { co_return api.admit_realtime(req); };
    RealtimeAdmission a = co_await asio::co_spawn(pool, std::move(check), asio::use_awaitable);
    const std::string tag = a.device.empty() ? "-" : Api::device_tag(a.device);
    if (a.status != 101) {
      access(req.method, req.target, a.status, 0, since, tag);
      co_await refuse(stream, upgrade.version(), a.status, a.message);
      co_return;
    }

    websocket::stream<Stream&> ws(stream);
    beast::get_lowest_layer(stream).expires_never();  // the session keeps its own times
    websocket::stream_base::timeout times;
    times.handshake_timeout = std::chrono::seconds(5);  // also the closing handshake
    times.idle_timeout = websocket::stream_base::none();
    times.keep_alive_pings = false;
    ws.set_option(times);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "talvona-server"); }));
    ws.read_message_max(cfg.realtime.max_message_bytes);
    access(req.method, req.target, 101, 0, since, tag);
    auto [ec] = co_await ws.async_accept(upgrade, as_values);
    if (ec) co_return;

    auto ex = co_await asio::this_coro::executor;
    LiveSession s(ex);
    s.send(session_started_message("rt" + std::to_string(++live_ids), a.language));
    auto dec =
        std::make_unique<RealtimeDecoder>(api.transcriber(), a.language, cfg.realtime.max_utterance_samples);
    using namespace asio::experimental::awaitable_operators;
    co_await (live_reader(ws, s) && live_decoder(s, std::move(dec), a.device) && live_writer(ws, s) &&
              live_idle_watch(s));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      // The largest cap of any call; the one for this call is applied once the target is known.
      parser.body_limit(AUDIO_BODY_LIMIT);
      // The head must arrive within the header time-out, which also bounds an idle keep-alive.
      lowest.expires_after(cfg.header_timeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_values);
      if (ec == http::error::body_limit) {
        co_await refuse(stream, 11, 413, "the body is too large");
        co_return;
      }
      if (ec) {
        if (is_parse_error(ec)) co_await refuse(stream, 11, 400, "malformed request");
        co_return;
      }
      const auto since = Clock::now();
      const auto& head = parser.get();
      const unsigned version = head.version();
      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());

      // The cap is checked against the announced length before any of the body is read.
      const std::uint64_t limit = Api::body_limit(req.target);
      if (auto length = parser.content_length(); length && *length > limit) {
        access(req.method, req.target, 413, 0, since, "-");
        co_await refuse(stream, version, 413, "the body is too large");
        co_return;
      }
      parser.body_limit(limit);
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, version};
        lowest.expires_after(cfg.body_timeout);
        auto [wec, wn] = co_await http::async_write(stream, go_on, as_values);
        if (wec) co_return;
      }
      lowest.expires_after(cfg.body_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_values);
      if (bec == http::error::body_limit) {
        access(req.method, req.target, 413, 0, since, "-");
        co_await refuse(stream, version, 413, "the body is too large");
        co_return;
      }
      if (bec) {
        if (is_parse_error(bec)) co_await refuse(stream, version, 400, "malformed request");
        co_return;
      }
      auto message = parser.release();
      for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        req.headers[name] = std::string(field.value());
      }
      if (target_path(req.target) == REALTIME_PATH && websocket::is_upgrade(message)) {
        co_await live_session(stream, message, req, since);
        co_return;
      }
      req.body = std::move(message.body());
      const bool keep_alive = message.keep_alive();

      // Storage and decoding block: they run on the pool, the network threads stay free.
      auto job = [this, &req]() -> asio::awaitable<Response> { co_return api.handle(req); };
      Response res = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
      co_await write(stream, req, std::move(res), version, keep_alive, since);
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    ConnectionCount count(active);
    beast::tcp_stream stream(std::move(socket));
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      beast::get_lowest_layer(secure).expires_after(cfg.header_timeout);
      auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, as_values);
      if (ec) co_return;
      co_await serve(secure);
      beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(2));
      co_await secure.async_shutdown(as_values);
    } else {
      co_await serve(stream);
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  // Too many connections: a short answer, and the connection is closed.
  asio::awaitable<void> busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (tls) co_return;  // a TLS client cannot read a plain answer; closing is the clearest reply
    access("-", "-", 503, 0, Clock::now(), "-");
    co_await refuse(stream, 11, 503, "the server is busy");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), as_values);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;  // a failed accept (descriptors used up, a reset) is no reason to stop listening
      }
      auto ex = socket.get_executor();
      if (active.load() >= cfg.max_connections)
        asio::co_spawn(ex, busy(std::move(socket)), asio::detached);
      else
        asio::co_spawn(ex, connection(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(Api& api, ServerConfig config, std::shared_ptr<spdlog::logger> access_log)
    : impl_(std::make_unique<Impl>(api, std::move(config), std::move(access_log))) {
  auto& cfg = impl_->cfg;
  if (!cfg.tls_cert.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    try {
      ctx.use_certificate_chain_file(cfg.tls_cert.string());
      ctx.use_private_key_file(cfg.tls_key.string(), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot load the TLS certificate or key: " + std::string(e.what()));
    }
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(cfg.host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + cfg.host + ": not an IP address");
  const tcp::endpoint endpoint(address, cfg.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && cfg.reuse_port) {
    int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = beast::error_code(errno, boost::system::system_category());
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw std::runtime_error("cannot listen on " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
                             ec.message());
}

HttpServer::~HttpServer() {
  stop();
}

std::uint16_t HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void HttpServer::start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, impl_->cfg.threads); ++i)
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->pool.join();
}

void HttpServer::run_until_signal() {
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](const beast::error_code&, int) {});
  start();
  signals_ctx.run();
  stop();
}

}  // namespace backend
