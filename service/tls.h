// TLS for the HTTP client and the realtime link. On Linux OpenSSL is loaded with a module of its
// own (libtalvona_tls.so) by the first TLS stream or the first digest (service/digest.h): merely
// mapping libcrypto and libssl costs close to 2 MB resident, and a program that talks to a plain
// loopback back end may never need them.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace device {

namespace tls {

namespace net = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;

// A completion handler behind one plain type, for the module's side of a call. (Asio's own
// any_completion_handler cannot be used here: Beast's TCP stream asks the handler's executor for
// never-blocking posts, which Boost 1.81's any_completion_executor refuses.) Called once.
template <class... Args>
class Callback {
 public:
  template <class F>
  explicit Callback(F f) : f_(std::make_unique<Holder<F>>(std::move(f))) {}
  void operator()(Args... args) {
    auto f = std::move(f_);
    f->call(args...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F fn) : f(std::move(fn)) {}
    void call(Args... args) override { std::move(f)(args...); }
    F f;
  };
  std::unique_ptr<Base> f_;
};
using Done = Callback<error_code>;
using Moved = Callback<error_code, std::size_t>;

// One client session over a connected TCP stream, made by the module. Each operation completes its
// handler as the stream operations of Asio do (never from inside the call).
class Session {
 public:
  virtual ~Session() = default;
  virtual void handshake(Done done) = 0;
  virtual void read_some(net::mutable_buffer into, Moved done) = 0;
  virtual void write_some(net::const_buffer from, Moved done) = 0;
  virtual void shutdown(Done done) = 0;
};

// What a failure code says about TLS: nothing (the network below failed, or the module was never
// loaded, so no TLS can have failed), a failure of TLS itself (a certificate, a broken record), or a
// stream cut without TLS's closing message.
enum class Cause { none, tls, truncated };
Cause cause_of(const error_code& ec);

// The PEM file of authorities to trust instead of the system's, for a back end whose certificate no
// system authority signed: TALVONA_CA_FILE, read at each call; empty for the system's.
std::string ca_file();

// A TLS client stream over Beast's TCP stream, for Beast's HTTP and WebSocket code. The server's
// certificate must be valid for `host` and signed by an authority of the system's or, when
// `ca_file` names one, of that PEM file; names are sent for the server's choice of certificate
// (addresses are not). Made before connecting: a missing module or an unreadable authorities file
// throws platform::Error "TLSError" from here.
class Stream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  Stream(const executor_type& ex, const std::string& host, const std::string& ca_file);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  template <class Token>
  auto async_handshake(Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler) { session_->handshake(Done(completion<error_code>(std::move(handler)))); },
        token);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler) { session_->shutdown(Done(completion<error_code>(std::move(handler)))); },
        token);
  }

  // As Asio's TLS stream: a read fills the first non-empty buffer of the sequence.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    net::mutable_buffer into;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
      if ((into = net::mutable_buffer(*it)).size() > 0) break;
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, net::mutable_buffer b) {
          session_->read_some(b, Moved(completion<error_code, std::size_t>(std::move(handler))));
        },
        token, into);
  }

  // A write of several small buffers (a header and its body, a frame's header and payload) goes
  // out as one record: they are gathered first, up to 64 KB.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    net::const_buffer from;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
      if ((from = net::const_buffer(*it)).size() > 0) break;
    if (const std::size_t total = net::buffer_size(buffers); from.size() < total && from.size() < 16 * 1024) {
      gather_.resize(std::min<std::size_t>(total, 64 * 1024));
      from = net::const_buffer(gather_.data(), net::buffer_copy(net::buffer(gather_), buffers));
    }
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, net::const_buffer b) {
          session_->write_some(b, Moved(completion<error_code, std::size_t>(std::move(handler))));
        },
        token, from);
  }

 private:
  // The caller's handler, run as Asio runs a completion: through the handler's own executor.
  template <class... Args, class Handler>
  auto completion(Handler handler) {
    return [h = std::move(handler), ex = next_.get_executor()](Args... args) mutable {
      auto hex = net::get_associated_executor(h, ex);
      net::dispatch(hex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
    };
  }

  next_layer_type next_;
  std::unique_ptr<Session> session_;
  std::vector<char> gather_;
};

// Closing a WebSocket over the stream: TLS's closing message, then the socket.
template <class Handler>
void async_teardown(beast::role_type, Stream& s, Handler&& handler) {
  s.async_shutdown(std::forward<Handler>(handler));
}
void teardown(beast::role_type, Stream& s, error_code& ec);

// The module's entry point ("talvona_tls_module" returns it).
class Module {
 public:
  virtual Session* session(beast::tcp_stream& next, const std::string& host, const std::string& ca_file) = 0;
  virtual Cause cause_of(const error_code& ec) = 0;
  virtual std::string base64(std::string_view bytes) = 0;
  virtual std::array<unsigned char, 32> sha256(std::string_view bytes) = 0;
  virtual std::array<unsigned char, 32> sha256_file(const std::filesystem::path& file) = 0;

 protected:
  ~Module() = default;
};

}  // namespace tls
}  // namespace device
