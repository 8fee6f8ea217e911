// A loopback HTTP/1.1 server that answers each path as told, or misbehaves on the paths a test
// names: it stalls, breaks off, answers with a status or a body that no client wants. Raw sockets,
// so that it can do what a well-behaved server library never would. One thread per connection;
// the destructor ends every connection, stalled ones included, and waits for their threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

enum class Fault {
  none,
  stall_headers,  // reads the request, never answers
  stall_body,     // sends the headers and part of the body, then nothing
  status_500,
  status_204,
  html_200,      // a 200 with an HTML page, as a captive portal or a proxy would send
  huge_200,      // a 200 with 10 MB of something that is no reply
  reset_upload,  // breaks the connection off (TCP reset) after part of the request
};

inline const char* fault_name(Fault f) {
  switch (f) {
    case Fault::none:
      return "none";
    case Fault::stall_headers:
      return "stall before the headers";
    case Fault::stall_body:
      return "stall in the body";
    case Fault::status_500:
      return "500";
    case Fault::status_204:
      return "204";
    case Fault::html_200:
      return "200 with HTML";
    case Fault::huge_200:
      return "10 MB body";
    case Fault::reset_upload:
      return "reset during the upload";
  }
  return "?";
}

class FaultServer {
 public:
  struct Reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
  };

  FaultServer() {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FaultServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    accept_thread_.join();
    std::unique_lock g(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    ended_.wait(g, [this] { return clients_.empty(); });
    g.unlock();
    ::close(fd_);
    ::close(stop_fd_);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer to requests for `path` (the target without its query) while no fault applies.
  // Paths without one get a 404.
  void answer(const std::string& path, Reply r) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(r);
  }
  // Requests for `path` ("" for every path) meet `fault` from now on; Fault::none heals.
  void fault(const std::string& path, Fault f) {
    std::lock_guard g(mu_);
    faults_[path] = f;
  }
  void heal() {
    std::lock_guard g(mu_);
    faults_.clear();
  }
  // Requests that reached `path` so far.
  int requests(const std::string& path) {
    std::lock_guard g(mu_);
    return counts_[path];
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard g(mu_);
      clients_.push_back(c);
      // Detached: a long run must not keep the stacks of ended connections; the destructor waits
      // for every connection to end instead.
      std::thread([this, c] {
        serve(c);
        std::lock_guard g2(mu_);
        std::erase(clients_, c);
        ::close(c);
        ended_.notify_all();
      }).detach();
    }
  }

  // Waits for the server's end: what a stalled peer looks like from the client's side.
  void stall(int c) {
    pollfd fds[2] = {{c, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents && ::read(c, buf, sizeof buf) <= 0) return;
    }
  }

  static bool send_all(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::string head(int status, const std::string& type, std::size_t length) {
    const char* reason = status == 200   ? "OK"
                         : status == 204 ? "No Content"
                         : status == 404 ? "Not Found"
                                         : "Error";
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (status != 204)
      h += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    return h + "\r\n";
  }

  // One connection: requests one after the other (the client may keep it open).
  void serve(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string headers = in.substr(0, end + 4);
      in.erase(0, end + 4);
      std::string lower = headers;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      std::size_t length = 0;
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::stoul(lower.substr(p + 17, lower.find("\r\n", p + 2) - p - 17));
      const auto sp1 = headers.find(' '), sp2 = headers.find(' ', sp1 + 1);
      const bool head_only = headers.compare(0, sp1, "HEAD") == 0;
      std::string path = headers.substr(sp1 + 1, sp2 - sp1 - 1);
      path = path.substr(0, path.find('?'));

      Fault f = Fault::none;
      Reply reply{404, "text/plain", "no such path"};
      {
        std::lock_guard g(mu_);
        ++counts_[path];
        if (auto it = faults_.find(path); it != faults_.end()) f = it->second;
        if (auto it = faults_.find(""); f == Fault::none && it != faults_.end()) f = it->second;
        if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
      }
      if (f == Fault::reset_upload) {
        linger l{1, 0};  // close with a reset, with the rest of the request unread
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      while (in.size() < length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, length);
      switch (f) {
        case Fault::stall_headers:
          return stall(c);
        case Fault::stall_body:
          send_all(c, head(200, "application/json", 100000) + "{\"text\": \"Hal");
          return stall(c);
        case Fault::status_500:
          reply = {500, "text/plain", "Internal Server Error"};
          break;
        case Fault::status_204:
          reply = {204, "", ""};
          break;
        case Fault::html_200:
          reply = {200, "text/html", "<html><body><h1>Please sign in to the network</h1></body></html>"};
          break;
        case Fault::huge_200:
          reply = {200, "application/json", std::string(10 << 20, 'x')};
          break;
        default:
          break;
      }
      std::string out = head(reply.status, reply.type, reply.body.size());
      if (!head_only) out += reply.body;
      if (!send_all(c, out)) return;
    }
  }

  int fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> counts_;
  std::condition_variable ended_;
  std::vector<int> clients_;
  std::thread accept_thread_;
};

}  // namespace fakes
