#include "session/ws_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace testws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Server::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  Script script;
  std::vector<std::shared_ptr<ConnRecord>> records;
  std::vector<int> fds;
  std::vector<std::thread> threads;

  void accept_loop();
  void serve(tcp::socket sock, int fd, std::shared_ptr<ConnRecord> rec, Script s);
};

namespace {

class ConnImpl final : public Conn {
 public:
  ConnImpl(websocket::stream<tcp::socket>& ws, std::shared_ptr<ConnRecord> rec, std::mutex& mu)
      : ws_(ws), rec_(std::move(rec)), mu_(mu) {}

  std::optional<std::string> read() override {
    if (ended_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      ended_ = true;
      std::lock_guard g(mu_);
      if (ec == websocket::error::closed) rec_->client_closed = true;
      return std::nullopt;
    }
    std::string msg = beast::buffers_to_string(buf.data());
    std::lock_guard g(mu_);
    rec_->messages.push_back(msg);
    return msg;
  }
  void send(const std::string& text) override {
    if (ended_) return;
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
    if (ec) ended_ = true;
  }
  void drop() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);  // the descriptor stays until the end
    ended_ = true;
  }
  void close() override {
    if (ended_) return;
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    // Reads on until the client's answer to the close.
    beast::flat_buffer buf;
    while (!ec) ws_.read(buf, ec);
    ended_ = true;
  }
  bool ended() const { return ended_; }

 private:
  websocket::stream<tcp::socket>& ws_;
  std::shared_ptr<ConnRecord> rec_;
  std::mutex& mu_;
  bool ended_ = false;
};

}  // namespace

void Server::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (stopping) return;
    if (ec) continue;
    auto rec = std::make_shared<ConnRecord>();
    std::lock_guard g(mu);
    records.push_back(rec);
    int fd = sock.native_handle();
    fds.push_back(fd);
    threads.emplace_back(
        [this, s = std::move(sock), fd, rec, sc = script]() mutable { serve(std::move(s), fd, rec, sc); });
  }
}

void Server::Impl::serve(tcp::socket sock, int fd, std::shared_ptr<ConnRecord> rec, Script s) {
  websocket::stream<tcp::socket> ws(std::move(sock));
  beast::error_code ec;
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  beast::http::read(ws.next_layer(), buf, req, ec);
  if (!ec) {
    {
      std::lock_guard g(mu);
      rec->target = std::string(req.target());
    }
    ws.accept(req, ec);
  }
  if (!ec) {
    ConnImpl conn(ws, rec, mu);
    if (s) s(conn);
    // Whatever the script left: read until the client goes, so that its close is answered.
    while (conn.read()) {
    }
  }
  std::lock_guard g(mu);
  if (auto it = std::find(fds.begin(), fds.end(), fd); it != fds.end())
    fds.erase(it);  // before `ws` closes it
  rec->done = true;
  cv.notify_all();
}

Server::Server() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

Server::~Server() {
  impl_->stopping = true;
  {
    // Wakes the blocking accept with one last connection.
    net::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)),
              ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

int Server::port() const {
  return impl_->port;
}

void Server::set_script(Script s) {
  std::lock_guard g(impl_->mu);
  impl_->script = std::move(s);
}

std::vector<ConnRecord> Server::records() {
  std::lock_guard g(impl_->mu);
  std::vector<ConnRecord> out;
  for (auto& r : impl_->records) out.push_back(*r);
  return out;
}

bool Server::wait_done(double secs) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::duration<double>(secs), [&] {
    for (auto& r : impl_->records)
      if (!r->done) return false;
    return true;
  });
}

void Server::clear() {
  std::lock_guard g(impl_->mu);
  impl_->records.clear();
}

}  // namespace testws
