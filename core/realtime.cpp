// The realtime link's WebSocket (Beast, over TLS or, for loopback, plain) and the receiving
// task. The one translation unit of the core that includes Beast.
#include "core/realtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "core/log.h"
#include "platform/error.h"
#include "service/tls.h"

namespace dictate_rt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::chrono::steady_clock::duration to_steady(Secs s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

// Runs `on_expiry` when `limit` passes before the guard is destroyed. All on the loop's thread.
class Deadline {
 public:
  Deadline(const net::any_io_executor& ex, Secs limit, std::function<void()> on_expiry)
      : timer_(ex, to_steady(limit)), state_(std::make_shared<State>()) {
    state_->on_expiry = std::move(on_expiry);
    timer_.async_wait([s = state_](const error_code& ec) {
      if (ec || !s->active) return;
      s->fired = true;
      s->on_expiry();
    });
  }
  ~Deadline() {
    state_->active = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool active = true;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The kind name for a failure of the link.
std::string kind_for(const error_code& ec) {
  if (device::tls::cause_of(ec) != device::tls::Cause::none) return "TLSError";
  if (ec == beast::error::timeout) return "Timeout";
  if (ec == websocket::error::closed) return "ConnectionClosedOK";
  if (ec.category() == make_error_code(websocket::error::closed).category() || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::broken_pipe ||
      ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
    return "ConnectionClosedError";
  return "ConnectionError";
}

[[noreturn]] void fail(const error_code& ec, const char* what) {
  throw platform::Error(kind_for(ec), std::string(what) + ": " + ec.message());
}

struct WsUrl {
  bool tls = false;
  std::string host, port, host_header, target;
};

WsUrl parse_ws_url(const std::string& url) {
  WsUrl u;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw platform::Error("InvalidURL", url.substr(0, 200) + " isn't a valid URI: scheme isn't ws or wss");
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] == '?') u.target.insert(0, "/");
  u.host_header = authority;
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos)
      throw platform::Error("InvalidURL", url.substr(0, 200) + " isn't a valid URI");
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty() || authority.find('@') != std::string::npos ||
      port.find_first_not_of("0123456789") != std::string::npos)
    throw platform::Error("InvalidURL", url.substr(0, 200) + " isn't a valid URI");
  u.host = host;
  u.port = port.empty() ? (u.tls ? "443" : "80") : port;
  return u;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// One-shot event

OneShot::OneShot(net::any_io_executor ex) : timer_(std::move(ex)) {}

void OneShot::set() {
  set_ = true;
  timer_.cancel();
}

net::awaitable<bool> OneShot::wait(Secs limit) {
  if (set_) co_return true;
  timer_.expires_after(to_steady(limit));
  error_code ec;
  co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  co_return set_;
}

// ---------------------------------------------------------------------------------------------------
// The WebSocket

class RtLink {
 public:
  virtual ~RtLink() = default;
  virtual net::awaitable<void> open(const tcp::resolver::results_type& addrs, const WsUrl& u, Secs limit,
                                    error_code& ec, const char*& step) = 0;
  virtual net::awaitable<void> write(const std::string& text, error_code& ec) = 0;
  virtual net::awaitable<std::string> read(error_code& ec) = 0;
  virtual net::awaitable<void> close(error_code& ec) = 0;
  // Shuts the socket at once: every pending operation ends with an error.
  virtual void shut() noexcept = 0;
};

namespace {

template <class Ws>
class Link final : public RtLink {
 public:
  template <class... A>
  explicit Link(A&&... a) : ws_(std::forward<A>(a)...) {}

  net::awaitable<void> open(const tcp::resolver::results_type& addrs, const WsUrl& u, Secs limit,
                            error_code& ec, const char*& step) override {
    step = "connect";
    co_await beast::get_lowest_layer(ws_).async_connect(addrs, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
      step = "TLS handshake";
      co_await ws_.next_layer().async_handshake(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    step = "WebSocket handshake";
    // Silence for half the idle time draws a ping; no answer for the other half closes the link.
    websocket::stream_base::timeout opt{to_steady(limit), to_steady(RT_PING_TIMEOUT * 2), true};
    ws_.set_option(opt);
    co_await ws_.async_handshake(u.host_header, u.target, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    ws_.text(true);
  }

  net::awaitable<void> write(const std::string& text, error_code& ec) override {
    co_await ws_.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<std::string> read(error_code& ec) override {
    buf_.clear();
    co_await ws_.async_read(buf_, net::redirect_error(net::use_awaitable, ec));
    co_return beast::buffers_to_string(buf_.data());
  }

  net::awaitable<void> close(error_code& ec) override {
    if (!ws_.is_open()) co_return;
    co_await ws_.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  }

  void shut() noexcept override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  Ws ws_;
  beast::flat_buffer buf_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<device::tls::Stream>;

}  // namespace

net::awaitable<std::shared_ptr<RtLink>> rt_connect(std::string url, Secs limit) {
  auto ex = co_await net::this_coro::executor;
  WsUrl u = parse_ws_url(url);
  std::shared_ptr<RtLink> link;
  if (u.tls)
    link = std::make_shared<Link<TlsWs>>(ex, u.host, device::tls::ca_file());
  else
    link = std::make_shared<Link<PlainWs>>(ex);
  tcp::resolver resolver(ex);
  Deadline dl(ex, limit, [&] {
    resolver.cancel();
    link->shut();
  });
  error_code ec;
  auto addrs = co_await resolver.async_resolve(u.host, u.port, net::redirect_error(net::use_awaitable, ec));
  if (dl.fired()) throw platform::Error("Timeout", "timed out during opening handshake");
  if (ec) throw platform::Error("ConnectionError", "cannot resolve " + u.host + ": " + ec.message());
  const char* step = "connect";
  co_await link->open(addrs, u, limit, ec, step);
  if (dl.fired()) throw platform::Error("Timeout", "timed out during opening handshake");
  if (ec) {
    link->shut();
    if (ec == websocket::condition::handshake_failed)
      throw platform::Error("InvalidStatus",
                            std::string("server rejected WebSocket connection: ") + ec.message());
    if (std::string_view(step) == "TLS handshake")
      throw platform::Error("TLSError", std::string(step) + ": " + ec.message());
    fail(ec, step);
  }
  co_return link;
}

net::awaitable<void> rt_send(std::shared_ptr<RtLink> link, std::string message, Secs limit) {
  auto ex = co_await net::this_coro::executor;
  Deadline dl(ex, limit, [&] { link->shut(); });
  error_code ec;
  co_await link->write(message, ec);
  if (dl.fired()) throw platform::Error("Timeout", "send timed out");
  if (ec) {
    link->shut();
    fail(ec, "send");
  }
}

net::awaitable<void> rt_close(std::shared_ptr<RtLink> link, Secs limit) {
  if (!link) co_return;
  try {
    auto ex = co_await net::this_coro::executor;
    Deadline dl(ex, limit, [&] { link->shut(); });
    error_code ec;
    co_await link->close(ec);
  } catch (...) {
  }
  link->shut();
}

// ---------------------------------------------------------------------------------------------------
// Receiving

namespace {

void record_failure(RtState& st, const std::string& kind, const std::string& msg) {
  st.err = nlohmann::ordered_json::object({{"recv", kind + ": " + _first_chars(msg, 120)}});
  st.committed.set();
}

}  // namespace

net::awaitable<void> receiver(std::shared_ptr<RtLink> link, std::shared_ptr<RtState> st) {
  for (;;) {
    error_code ec;
    std::string msg = co_await link->read(ec);
    if (st->stop) co_return;
    if (ec == websocket::error::closed) co_return;  // closed normally: nothing more to say
    if (ec) {
      record_failure(*st, kind_for(ec), ec.message());
      co_return;
    }
    try {
      if (!_rt_apply(*st, msg)) co_return;
    } catch (const nlohmann::json::parse_error& e) {
      record_failure(*st, "JSONDecodeError", e.what());
      co_return;
    } catch (const std::exception& e) {
      record_failure(*st, platform::kind_of(e), e.what());
      co_return;
    }
  }
}

}  // namespace dictate_rt
