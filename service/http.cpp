// The HTTP(S) client on Beast. Every exchange runs as a coroutine on one I/O thread of its own,
// started by the first call; the calling thread waits for its result. Open connections to the
// origins that http_warm was asked for wait on that thread between calls, so any thread's next call
// goes out on one of them. TLS (and with it OpenSSL's set-up) is only brought up by the first
// https call, so a program that talks to a plain loopback back end never loads it.
#include "service/http.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/decimal.h"
#include "platform/error.h"
#include "service/digest.h"
#include "service/tls.h"

#ifndef TALVONA_VERSION
#define TALVONA_VERSION "0"
#endif

namespace device {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr int MAX_REDIRECTS = 10;
#ifdef POLLRDHUP
constexpr short PEER_CLOSED = POLLRDHUP;  // the peer's end of the stream, before any data is read
#else
constexpr short PEER_CLOSED = 0;  // macOS: a closed peer shows as readable (POLLIN) instead
#endif
constexpr std::size_t MAX_IDLE_PER_ORIGIN = 4;

using beast::iequals;

// ---- addresses ------------------------------------------------------------------------------------

struct Url {
  bool tls = false;
  std::string host;         // without brackets for IPv6
  std::string port;         // always set
  std::string host_header;  // host[:port] as the Host header carries it
  std::string target;       // path and query, at least "/"
  std::string key() const { return (tls ? "https://" : "http://") + host + " " + port; }
};

// Messages never repeat the URL: its query may hold a key.
[[noreturn]] void bad_url(const char* why) {
  throw platform::Error("InvalidURL", std::string("the URL cannot be used: ") + why);
}

Url parse_url(const std::string& url) {
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) bad_url("it holds a space or a control character");
  auto sep = url.find("://");
  if (sep == std::string::npos) bad_url("no scheme");
  const std::string scheme = url.substr(0, sep);
  Url u;
  if (iequals(scheme, "https"))
    u.tls = true;
  else if (!iequals(scheme, "http"))
    bad_url("only http and https are spoken");
  std::string rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  auto slash = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target.insert(0, "/");
  if (authority.find('@') != std::string::npos) bad_url("credentials in the address");
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) bad_url("an unclosed IPv6 address");
    const std::string after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') bad_url("text after the IPv6 address");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
    error_code ec;
    net::ip::make_address_v6(host, ec);
    if (ec) bad_url("a malformed IPv6 address");
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.empty()) bad_url("no host");
  if (host.find_first_of("[]:/\\") != std::string::npos && authority[0] != '[') bad_url("a malformed host");
  const std::string fallback = u.tls ? "443" : "80";
  if (port.empty()) {
    port = fallback;
  } else if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
             std::stoi(port) < 1 || std::stoi(port) > 65535) {
    bad_url("a malformed port");
  }
  u.host = host;
  u.port = port;
  const std::string shown = authority[0] == '[' ? "[" + host + "]" : host;
  u.host_header = port == fallback ? shown : shown + ":" + port;
  return u;
}

// The address a redirect's Location names, relative to `base` (the URL that answered).
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto sep = base.find("://");
  const std::string scheme = base.substr(0, sep);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  const auto path_start = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, path_start);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path.resize(std::min(path.find_first_of("?#"), path.size()));
  path.resize(path.rfind('/') + 1);
  return origin + path + location;
}

// ---- the I/O thread and its connections ------------------------------------------------------------

struct Conn {
  std::string key;
  std::uint64_t serial = 0;  // order of opening
  bool warm_up = false;      // opened by http_warm: the one later calls go out on first
  bool before(const Conn& o) const { return warm_up != o.warm_up ? warm_up : serial < o.serial; }
  bool absolute_target = false;     // through an HTTP proxy: the request names the whole address
  std::string proxy_authorization;  // sent with each such request
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<tls::Stream> tls;
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
};

struct Loop {
  net::io_context ctx{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ctx);
  // Only touched on the loop's thread.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
};

// Lives for the whole process: calls may still run on other threads while it exits, and its
// connections close with it.
Loop& loop() {
  static Loop* l = [] {
    auto* made = new Loop;
    std::thread t([made] {
#ifdef __APPLE__
      ::pthread_setname_np("talvona-http");
#else
      ::pthread_setname_np(::pthread_self(), "talvona-http");
#endif
      made->ctx.run();
    });
    t.detach();
    return made;
  }();
  return *l;
}

// An idle connection that the server has not closed meanwhile.
std::unique_ptr<Conn> take_idle(const std::string& key) {
  auto it = loop().idle.find(key);
  while (it != loop().idle.end() && !it->second.empty()) {
    // The warm-up's connection first, then the oldest: calls made while the warm-up ran opened
    // connections of their own beside it.
    std::unique_ptr<Conn> c = std::move(it->second.front());
    it->second.erase(it->second.begin());
    pollfd p{c->lowest().socket().native_handle(), POLLIN | PEER_CLOSED, 0};
    const int n = ::poll(&p, 1, 0);
    // A TLS connection may hold a late session ticket; a plain one has nothing to say unasked.
    const bool gone = n < 0 || (n > 0 && (p.revents & (PEER_CLOSED | POLLHUP | POLLERR | POLLNVAL) ||
                                          (!c->tls && (p.revents & POLLIN))));
    if (!gone) return c;
  }
  return nullptr;
}

void keep_idle(std::unique_ptr<Conn> c) {
  auto& list = loop().idle[c->key];
  if (list.size() >= MAX_IDLE_PER_ORIGIN) return;
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& o) { return c->before(*o); });
  list.insert(at, std::move(c));
}

// ---- kept origins ----------------------------------------------------------------------------------

// Origins whose connections are kept open between calls: those that http_warm was asked for. Calls
// elsewhere open their own connection and close it afterwards.
struct KeptOrigins {
  std::mutex mu;
  std::vector<std::string> origins;
};
KeptOrigins& kept() {
  static auto* k = new KeptOrigins;  // lives for the whole process, like the loop
  return *k;
}

void keep_origin(const std::string& origin) {
  std::lock_guard g(kept().mu);
  if (std::find(kept().origins.begin(), kept().origins.end(), origin) == kept().origins.end())
    kept().origins.push_back(origin);
}

bool is_kept(const std::string& url) {
  std::lock_guard g(kept().mu);
  for (const auto& o : kept().origins) {
    if (url.size() >= o.size() && url.compare(0, o.size(), o) == 0 &&
        (url.size() == o.size() || url[o.size()] == '/' || url[o.size()] == '?'))
      return true;
  }
  return false;
}

// ---- time-outs and failures ------------------------------------------------------------------------

std::atomic<long long> g_timeout_limit_ms{0};

std::chrono::milliseconds effective_timeout(std::chrono::milliseconds asked) {
  const long long limit = g_timeout_limit_ms.load();
  return limit > 0 ? std::min(asked, std::chrono::milliseconds(limit)) : asked;
}

std::string secs_text(std::chrono::milliseconds ms) {
  return platform::shortest(ms.count() / 1000.0);
}

[[noreturn]] void fail(const error_code& ec, const char* step, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) {
    if (std::string_view(step) == "connect")
      throw platform::Error("Timeout", "no connection within " + secs_text(timeout) +
                                           " s (timeout=" + secs_text(timeout) + ")");
    throw platform::Error("Timeout",
                          "no data for " + secs_text(timeout) + " s (timeout=" + secs_text(timeout) + ")");
  }
  if (std::string_view(step) == "TLS handshake" || tls::cause_of(ec) == tls::Cause::tls)
    throw platform::Error("TLSError", std::string(step) + " failed: " + ec.message());
  throw platform::Error("ConnectionError", std::string(step) + " failed: " + ec.message());
}

// ---- one exchange ----------------------------------------------------------------------------------

struct Outgoing {
  std::string method;
  std::string url;
  const Headers* headers = nullptr;
  std::string body;
  std::string content_type;  // the client's own, when the caller gave none
  bool send_body = false;
  std::chrono::milliseconds timeout{};
  bool warm_up = false;
};

struct Incoming {
  long status = 0;
  std::string location;
  std::string body;
};

// Where a reply's body goes: memory, or (downloads) the file, but only for a 200.
struct Sink {
  const std::filesystem::path* dest = nullptr;
  DownloadProgress* progress = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  ~Sink() {
    if (file) std::fclose(file);
  }
  // Closes the file; false when what was written did not reach it.
  bool finish() {
    if (!file) return true;
    const bool ok = std::fflush(file) == 0;
    std::fclose(file);
    file = nullptr;
    return ok;
  }
  void drop_partial() {
    const bool had = file || written > 0;
    finish();
    if (had && dest) {
      std::error_code ec;
      std::filesystem::remove(*dest, ec);
    }
  }
};

// ---- proxies ---------------------------------------------------------------------------------------

// The HTTP proxy the environment names for `u` (https_proxy / HTTPS_PROXY for https, http_proxy for
// http, all_proxy / ALL_PROXY for either), unless no_proxy / NO_PROXY exempts the host. Loopback
// addresses never go through a proxy: the program's own local back end is one.
struct Proxy {
  Url at;
  std::string authorization;  // "Basic …" from credentials in the proxy's address, or empty
};

const char* env_any(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const char* v = std::getenv(n); v && *v) return v;
  return nullptr;
}

bool exempt(const std::string& host) {
  if (iequals(host, "localhost")) return true;
  error_code ec;
  if (auto a = net::ip::make_address(host, ec); !ec && a.is_loopback()) return true;
  const char* list = env_any({"no_proxy", "NO_PROXY"});
  if (!list) return false;
  std::string entries = list;
  std::replace(entries.begin(), entries.end(), ',', ' ');
  std::istringstream in(entries);
  for (std::string e; in >> e;) {
    if (e == "*") return true;
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (iequals(host, e)) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        iequals(std::string_view(host).substr(host.size() - e.size()), e))
      return true;
  }
  return false;
}

std::optional<Proxy> proxy_for(const Url& u) {
  const char* v = u.tls ? env_any({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                        : env_any({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!v || exempt(u.host)) return std::nullopt;
  std::string addr = v;
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  Proxy p;
  const auto sep = addr.find("://") + 3;
  const auto at = addr.find('@', sep);
  if (at != std::string::npos && at < addr.find('/', sep)) {
    p.authorization = "Basic " + base64(addr.substr(sep, at - sep));
    addr.erase(sep, at + 1 - sep);
  }
  try {
    p.at = parse_url(addr);
  } catch (const platform::Error&) {
    throw platform::Error("InvalidURL", "the proxy address in the environment cannot be used");
  }
  if (p.at.tls) throw platform::Error("InvalidURL", "only http:// proxies are spoken");
  return p;
}

net::awaitable<std::unique_ptr<Conn>> open_connection(const Url& u, std::chrono::milliseconds timeout,
                                                      bool warm_up) {
  auto ex = co_await net::this_coro::executor;
  static std::uint64_t opened = 0;  // on the loop's thread only
  auto c = std::make_unique<Conn>();
  c->key = u.key();
  c->serial = ++opened;
  c->warm_up = warm_up;
  if (u.tls)
    c->tls = std::make_unique<tls::Stream>(ex, u.host, tls::ca_file());
  else
    c->plain = std::make_unique<beast::tcp_stream>(ex);
  const std::optional<Proxy> proxy = proxy_for(u);
  const Url& peer = proxy ? proxy->at : u;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = net::ip::make_address(peer.host, ec); !ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoi(peer.port)));
  } else {
    // Name look-ups cannot be interrupted; past the time-out the call stops waiting for one.
    tcp::resolver resolver(ex);
    net::steady_timer timer(ex, timeout);
    auto timed_out = std::make_shared<bool>(false);
    timer.async_wait([&resolver, timed_out](const error_code& e) {
      if (e) return;
      *timed_out = true;
      resolver.cancel();
    });
    auto found =
        co_await resolver.async_resolve(peer.host, peer.port, net::redirect_error(net::use_awaitable, ec));
    timer.cancel();
    if (*timed_out) fail(beast::error::timeout, "connect", timeout);
    if (ec) throw platform::Error("ConnectionError", "cannot resolve the host name: " + ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  c->lowest().expires_after(timeout);
  co_await c->lowest().async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) fail(ec, "connect", timeout);
  c->lowest().socket().set_option(tcp::no_delay(true), ec);
  if (proxy && !u.tls) {
    c->absolute_target = true;
    c->proxy_authorization = proxy->authorization;
  }
  if (proxy && u.tls) {
    // A tunnel to the origin through the proxy, then TLS with the origin inside it.
    bhttp::request<bhttp::empty_body> connect(
        bhttp::verb::connect,
        u.host_header.find(':') == std::string::npos ? u.host_header + ":" + u.port : u.host_header, 11);
    connect.set(bhttp::field::host, connect.target());
    connect.set(bhttp::field::user_agent, "Talvona/" TALVONA_VERSION);
    if (!proxy->authorization.empty()) connect.set(bhttp::field::proxy_authorization, proxy->authorization);
    c->lowest().expires_after(timeout);
    co_await bhttp::async_write(c->lowest(), connect, net::redirect_error(net::use_awaitable, ec));
    if (ec) fail(ec, "asking the proxy for a tunnel", timeout);
    bhttp::response_parser<bhttp::empty_body> reply;
    reply.skip(true);  // a tunnel's reply has no body
    beast::flat_buffer buf;
    c->lowest().expires_after(timeout);
    co_await bhttp::async_read_header(c->lowest(), buf, reply, net::redirect_error(net::use_awaitable, ec));
    if (ec) fail(ec, "asking the proxy for a tunnel", timeout);
    if (reply.get().result_int() != 200)
      throw platform::Error("ConnectionError", "the proxy refused the tunnel (status " +
                                                   std::to_string(reply.get().result_int()) + ")");
  }
  if (c->tls) {
    c->lowest().expires_after(timeout);
    co_await c->tls->async_handshake(net::redirect_error(net::use_awaitable, ec));
    if (ec) fail(ec, "TLS handshake", timeout);
  }
  co_return c;
}

// Sends the request and reads the reply on `s`. `got_reply` tells the caller whether any byte of
// the reply arrived before a failure (a failure before that on a reused connection is retried).
template <class Stream>
net::awaitable<Incoming> exchange(Stream& s, beast::tcp_stream& lowest, const Url& u, bool absolute,
                                  const std::string& proxy_authorization, const Outgoing& out, Sink& sink,
                                  bool& got_reply, bool& reusable) {
  bhttp::request<bhttp::string_body> rq;
  rq.version(11);
  if (auto verb = bhttp::string_to_verb(out.method); verb != bhttp::verb::unknown)
    rq.method(verb);
  else
    rq.method_string(out.method);
  rq.target(absolute ? "http://" + u.host_header + u.target : u.target);
  if (!proxy_authorization.empty()) rq.set(bhttp::field::proxy_authorization, proxy_authorization);
  rq.set(bhttp::field::host, u.host_header);
  rq.set(bhttp::field::user_agent, "Talvona/" TALVONA_VERSION);
  rq.set(bhttp::field::accept, "*/*");
  bool caller_type = false;
  for (const auto& [name, value] : *out.headers) {
    if (iequals(name, "Content-Type")) caller_type = true;
    rq.insert(name, value);
  }
  if (!caller_type && !out.content_type.empty()) rq.set(bhttp::field::content_type, out.content_type);
  if (out.send_body) {
    rq.body() = out.body;
    rq.content_length(out.body.size());
  }

  error_code ec;
  bhttp::request_serializer<bhttp::string_body> sr(rq);
  while (!sr.is_done()) {
    lowest.expires_after(out.timeout);
    co_await bhttp::async_write_some(s, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec) fail(ec, "sending the request", out.timeout);
  }

  const bool head = out.method == "HEAD";
  bhttp::response_parser<bhttp::buffer_body> p;
  p.body_limit(boost::none);
  p.header_limit(64 * 1024);
  if (head) p.skip(true);
  beast::flat_buffer buf;
  while (!p.is_header_done()) {
    lowest.expires_after(out.timeout);
    co_await bhttp::async_read_some(s, buf, p, net::redirect_error(net::use_awaitable, ec));
    if (p.got_some() || buf.size() > 0) got_reply = true;
    if (ec) fail(ec, "reading the reply", out.timeout);
  }
  got_reply = true;
  Incoming in;
  in.status = static_cast<long>(p.get().result_int());
  if (auto loc = p.get().find(bhttp::field::location); loc != p.get().end())
    in.location = std::string(loc->value());
  const bool to_file = sink.dest && in.status == 200;
  const std::uint64_t total = p.content_length().value_or(0);

  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    lowest.expires_after(out.timeout);
    co_await bhttp::async_read_some(s, buf, p, net::redirect_error(net::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) fail(ec, "reading the reply", out.timeout);
    const std::size_t n = chunk.size() - p.get().body().size;
    if (n == 0) continue;
    if (!to_file) {
      in.body.append(chunk.data(), n);
      continue;
    }
    if (!sink.file) {
      sink.file = std::fopen(sink.dest->c_str(), "wb");
      if (!sink.file) throw platform::Error("OSError", "cannot write the download file");
    }
    if (std::fwrite(chunk.data(), 1, n, sink.file) != n)
      throw platform::Error("OSError", "cannot write the download file");
    sink.written += n;
    if (*sink.progress && !(*sink.progress)(sink.written, total))
      throw platform::Error("Cancelled", "download cancelled");
  }
  reusable = p.keep_alive();
  co_return in;
}

net::awaitable<Incoming> exchange_on(Conn& c, const Url& u, const Outgoing& out, Sink& sink, bool& got_reply,
                                     bool& reusable) {
  if (c.tls) co_return co_await exchange(*c.tls, c.lowest(), u, false, {}, out, sink, got_reply, reusable);
  co_return co_await exchange(*c.plain, c.lowest(), u, c.absolute_target, c.proxy_authorization, out, sink,
                              got_reply, reusable);
}

net::awaitable<Incoming> send_once(const Outgoing& out, Sink& sink) {
  const Url u = parse_url(out.url);
  const bool keep = is_kept(out.url);
  std::unique_ptr<Conn> c = keep ? take_idle(u.key()) : nullptr;
  bool reused = c != nullptr;
  for (;;) {
    if (!c) c = co_await open_connection(u, out.timeout, out.warm_up);
    bool got_reply = false;
    bool reusable = false;
    try {
      Incoming in = co_await exchange_on(*c, u, out, sink, got_reply, reusable);
      if (keep && reusable) keep_idle(std::move(c));
      co_return in;
    } catch (const platform::Error& e) {
      // A kept connection that the server closed just as it went out: once more on a new one.
      if (!reused || got_reply || e.kind() == "Timeout") throw;
    }
    c.reset();
    reused = false;
  }
}

net::awaitable<Response> run(const Request& req, const std::filesystem::path* dest, DownloadProgress progress,
                             bool warm_up) {
  Outgoing out;
  out.method = req.method;
  out.url = req.url;
  out.headers = &req.headers;
  out.timeout = effective_timeout(req.timeout);
  out.warm_up = warm_up;
  if (!req.form.empty()) {
    // multipart/form-data with a boundary that no part holds.
    std::random_device rd;
    std::string boundary;
    do {
      boundary = "------------------------";
      for (int i = 0; i < 16; ++i) boundary += "0123456789abcdef"[rd() % 16];
    } while (std::any_of(req.form.begin(), req.form.end(),
                         [&](const FormPart& p) { return p.data.find(boundary) != std::string::npos; }));
    auto quoted = [](const std::string& s) {
      std::string q;
      for (char ch : s) q += ch == '"' ? std::string("%22") : std::string(1, ch);
      return q;
    };
    for (const auto& part : req.form) {
      out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
      if (!part.filename.empty()) out.body += "; filename=\"" + quoted(part.filename) + "\"";
      out.body += "\r\n";
      if (!part.content_type.empty()) out.body += "Content-Type: " + part.content_type + "\r\n";
      out.body += "\r\n" + part.data + "\r\n";
    }
    out.body += "--" + boundary + "--\r\n";
    out.content_type = "multipart/form-data; boundary=" + boundary;
    out.send_body = true;
  } else if (out.method != "GET" && out.method != "HEAD") {
    out.body = req.body;
    out.send_body = true;
  }

  Sink sink;
  sink.dest = dest;
  sink.progress = &progress;
  Incoming in;
  try {
    for (int redirects = 0;; ++redirects) {
      in = co_await send_once(out, sink);
      const bool redirect =
          in.status == 301 || in.status == 302 || in.status == 303 || in.status == 307 || in.status == 308;
      if (!req.follow_redirects || !redirect || in.location.empty()) break;
      if (redirects == MAX_REDIRECTS)
        throw platform::Error("TooManyRedirects",
                              "more than " + std::to_string(MAX_REDIRECTS) + " redirects");
      out.url = resolve_location(out.url, in.location);
      // As browsers do: a 303, and a POST answered by 301 or 302, go on as a GET without a body.
      if (in.status == 303 || ((in.status == 301 || in.status == 302) && out.method == "POST")) {
        out.method = "GET";
        out.body.clear();
        out.content_type.clear();
        out.send_body = false;
      }
    }
    if (!sink.finish()) throw platform::Error("OSError", "cannot write the download file");
  } catch (...) {
    sink.drop_partial();
    throw;
  }
  if (dest && in.status == 200 && sink.written == 0) {
    // An empty 200 body still gives the (empty) file.
    std::FILE* f = std::fopen(dest->c_str(), "wb");
    if (!f) throw platform::Error("OSError", "cannot write the download file");
    std::fclose(f);
  }
  co_return Response{in.status, std::move(in.body)};
}

Response perform(const Request& req, const std::filesystem::path* dest, DownloadProgress progress,
                 bool warm_up = false) {
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw platform::Error("InvalidHeader", "a header name or value that cannot be sent");
  }
  parse_url(req.url);  // a malformed address fails here, on the caller's thread
  // The failure crosses to this thread as its kind and text, and is thrown anew here: the exception
  // object itself stays on the loop's thread, which releases it.
  struct Outcome {
    Response response;
    bool failed = false;
    std::string kind, message;
  };
  // Shared with the completion, which may still be inside set_value when this thread wakes.
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  net::co_spawn(loop().ctx, run(req, dest, std::move(progress), warm_up),
                [done](std::exception_ptr e, Response r) {
                  Outcome o;
                  if (e) {
                    o.failed = true;
                    try {
                      std::rethrow_exception(e);
                    } catch (const platform::Error& x) {
                      o.kind = x.kind();
                      o.message = x.what();
                    } catch (const std::exception& x) {
                      o.kind = "ConnectionError";
                      o.message = x.what();
                    }
                  } else {
                    o.response = std::move(r);
                  }
                  done->set_value(std::move(o));
                });
  Outcome o = result.get();
  if (o.failed) throw platform::Error(o.kind, o.message);
  return std::move(o.response);
}

}  // namespace

Response http_request(const Request& req) {
  return perform(req, nullptr, {});
}

Response http_get(const std::string& url, Headers headers, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_post(const std::string& url, Headers headers, std::string body,
                   std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_post_json(const std::string& url, Headers headers, std::string json_text,
                        std::chrono::milliseconds timeout) {
  bool has_type = false;
  for (const auto& h : headers)
    if (iequals(h.first, "Content-Type")) has_type = true;
  if (!has_type) headers.emplace_back("Content-Type", "application/json");
  return http_post(url, std::move(headers), std::move(json_text), timeout);
}

Response http_post_form(const std::string& url, Headers headers, std::vector<FormPart> form,
                        std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.form = std::move(form);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_download(const Request& req, const std::filesystem::path& dest, DownloadProgress progress) {
  return perform(req, &dest, std::move(progress));
}

void _set_timeout_limit(std::chrono::milliseconds limit) {
  g_timeout_limit_ms = limit.count();
}

bool http_warm(const std::string& origin, std::chrono::milliseconds timeout) {
  keep_origin(origin);
  Request r;
  r.method = "HEAD";
  r.url = origin + "/";
  r.timeout = timeout;
  try {
    perform(r, nullptr, {}, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace device
