// A real HTTP server on loopback for tests of network clients: records every request and answers
// with a reply set by the test (or a handler of the test's own).
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string query;   // the raw text after '?', empty when none
  httplib::Headers headers;
  std::string body;
  int remote_port = -1;                 // tells connections apart
  httplib::MultipartFormDataMap files;  // multipart fields and file parts by name
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  RecordingServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    const char* any = R"(/.*)";
    server_.Get(any, h);
    server_.Post(any, h);
    server_.Put(any, h);
    server_.Delete(any, h);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every later request gets this reply.
  void reply(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
    handler_ = nullptr;
  }
  // Every later request is answered by `h` (after being recorded).
  void on(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  RecordedRequest last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body = req.body;
    r.remote_port = req.remote_port;
    r.files = req.files;
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      h = handler_;
      if (!h) {
        res.status = status_;
        res.set_content(body_, content_type_.c_str());
        return;
      }
    }
    h(req, res);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  Handler handler_;
};

}  // namespace fakes
