#include "service/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_tool.h"
#include "fakes/german_locale.h"
#include "fakes/recording_server.h"
#include "fakes/silent_server.h"
#include "platform/error.h"

using namespace std::chrono_literals;

namespace {

// The kind of the platform::Error that `f` throws, or "none".
template <class F>
std::pair<std::string, std::string> error_of(F f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return {e.kind(), e.what()};
  }
  return {"none", ""};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port on loopback where nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound but never listening: the port refuses connections
  return ntohs(a.sin_port);
}

class HttpTest : public ::testing::Test {
 protected:
  fakes::RecordingServer server;
  std::string url(const std::string& path) { return server.origin() + path; }
};

TEST_F(HttpTest, GetSendsHeadersAndQueryAsGivenAndReturnsStatusAndBody) {
  server.reply(200, R"({"ok":1})");
  auto r = device::http_get(url("/a/b.php?secs=3&lang=de"), {{"X-Talvona-Device", "abc"}}, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":1})");
  auto req = server.last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/a/b.php");
  EXPECT_EQ(req.query, "secs=3&lang=de");
  EXPECT_EQ(req.header("X-Talvona-Device"), "abc");
  EXPECT_EQ(req.body, "");
}

TEST_F(HttpTest, NonOkStatusesComeBackAsStatusNotAsErrors) {
  for (int status : {204, 301, 401, 404, 500, 503}) {
    server.reply(status, "nope", "text/plain");
    auto r = device::http_get(url("/x"), {}, 5s);
    EXPECT_EQ(r.status, status);
  }
}

TEST_F(HttpTest, PostRawBodyKeepsTheCallersContentTypeAndAddsNoneOfItsOwn) {
  std::string audio("\x00\x01\xff\r\n", 5);
  device::http_post(url("/stt"), {{"Content-Type", "audio/mp4"}}, audio, 5s);
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, audio);
  EXPECT_EQ(req.header("Content-Type"), "audio/mp4");
  EXPECT_FALSE(req.has_header("Expect"));

  // A bare POST (status poll) carries no body and claims no form encoding.
  device::http_post(url("/status"), {{"X-Talvona-Device", "d"}}, "", 5s);
  req = server.last();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.has_header("Content-Type"));
  EXPECT_EQ(req.header("Content-Length"), "0");

  // A large body goes at once, without a 100-continue round.
  std::string big(3'000'000, 'a');
  device::http_post(url("/big"), {{"Content-Type", "audio/wav"}}, big, 5s);
  req = server.last();
  EXPECT_EQ(req.body.size(), big.size());
  EXPECT_FALSE(req.has_header("Expect"));
}

TEST_F(HttpTest, PostJsonSetsItsContentType) {
  device::http_post_json(url("/clean"), {}, R"({"text":"ä"})", 5s);
  auto req = server.last();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"text":"ä"})");
}

TEST_F(HttpTest, MultipartFormCarriesFieldsAndTheFilePart) {
  std::string wav("RIFF\x00\x00", 6);
  device::http_post_form(
      url("/v1/audio/transcriptions"), {{"Authorization", "Bearer k"}},
      {{"model", "whisper-1"}, {"language", "de"}, {"file", wav, "audio.wav", "audio/wav"}}, 5s);
  auto req = server.last();
  EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(req.files.count("model"), 1u);
  EXPECT_EQ(req.files.find("model")->second.content, "whisper-1");
  EXPECT_EQ(req.files.find("model")->second.filename, "");
  EXPECT_EQ(req.files.find("language")->second.content, "de");
  ASSERT_EQ(req.files.count("file"), 1u);
  const auto& f = req.files.find("file")->second;
  EXPECT_EQ(f.filename, "audio.wav");
  EXPECT_EQ(f.content_type, "audio/wav");
  EXPECT_EQ(f.content, wav);
  EXPECT_EQ(req.header("Authorization"), "Bearer k");
}

// A loopback server that tells its connections apart by the client's port, and can go away and
// come back on the same port (closing every connection it had).
class CountingServer {
 public:
  explicit CountingServer(int port = 0) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      seen_.push_back({req.method, req.remote_port});
      res.set_content("{}", "application/json");
    };
    srv_.Get(R"(/.*)", h);
    srv_.Post(R"(/.*)", h);
    srv_.set_keep_alive_max_count(1000);
    srv_.set_keep_alive_timeout(1);  // the client keeps its connections: stopping waits this long
    if (port == 0) {
      port_ = srv_.bind_to_any_port("127.0.0.1");
    } else {
      srv_.bind_to_port("127.0.0.1", port);
      port_ = port;
    }
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~CountingServer() {
    srv_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<std::pair<std::string, int>> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::size_t connections() {
    std::set<int> ports;
    for (const auto& s : seen()) ports.insert(s.second);
    return ports.size();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> seen_;
};

TEST(HttpConnections, AWarmUpOpensTheConnectionThatLaterCallsFromAnyThreadGoOutOn) {
  CountingServer srv;
  // Before the warm-up, every call has a connection of its own.
  device::http_get(srv.origin() + "/1", {}, 5s);
  device::http_get(srv.origin() + "/2", {}, 5s);
  ASSERT_EQ(srv.connections(), 2u);
  CountingServer warm;
  ASSERT_TRUE(device::http_warm(warm.origin()));
  ASSERT_EQ(warm.connections(), 1u);
  // The upload, then the clean-up and a status poll from other threads, one after the other.
  EXPECT_EQ(device::http_post(warm.origin() + "/api_talvona_stt.php?secs=1", {{"Content-Type", "audio/mp4"}},
                              std::string(40000, 'a'), 5s)
                .status,
            200);
  for (int i = 0; i < 2; ++i) {
    std::thread([&] {
      EXPECT_EQ(device::http_post_json(warm.origin() + "/x", {}, "{}", 5s).status, 200);
    }).join();
  }
  auto seen = warm.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "HEAD");
  EXPECT_EQ(warm.connections(), 1u) << "a call after the warm-up opened a connection of its own";
}

TEST(HttpConnections, AConnectionTheServerClosedIsOpenedAnew) {
  auto srv = std::make_unique<CountingServer>();
  const int port = srv->port();
  ASSERT_TRUE(device::http_warm(srv->origin()));
  srv.reset();  // the server goes away and closes its connections
  srv = std::make_unique<CountingServer>(port);
  auto r = device::http_post(srv->origin() + "/after", {}, "body", 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(srv->connections(), 1u);
  // With nothing listening any more the warm-up says so and the call fails as before.
  srv.reset();
  EXPECT_FALSE(device::http_warm("http://127.0.0.1:" + std::to_string(port), 2s));
  EXPECT_EQ(
      error_of([&] { device::http_get("http://127.0.0.1:" + std::to_string(port) + "/", {}, 2s); }).first,
      "ConnectionError");
}

TEST(HttpConnections, ParallelCallsStaySafe) {
  // Calls running at once each get a connection; afterwards all of them are kept and reused.
  CountingServer srv;
  ASSERT_TRUE(device::http_warm(srv.origin()));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(device::http_get(srv.origin() + "/p", {}, 5s).status, 200);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(srv.seen().size(), 41u);
  EXPECT_LE(srv.connections(), 4u);
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAsked) {
  server.on([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/from")
      res.set_redirect(url("/to"));
    else
      res.set_content("landed", "text/plain");
  });
  auto r = device::http_get(url("/from"), {}, 5s);
  EXPECT_EQ(r.status, 302);

  device::Request req;
  req.url = url("/from");
  req.follow_redirects = true;
  req.timeout = 5s;
  r = device::http_request(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "landed");
}

TEST(HttpTimeout, AServerThatAcceptsAndNeverAnswersTimesOut) {
  fakes::SilentServer silent;
  auto [kind, msg] = error_of([&] { device::http_post(silent.origin() + "/x", {}, "body", 300ms); });
  EXPECT_EQ(kind, "Timeout");
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(HttpTimeout, TheMessageWritesSecondsWithAPointUnderAGermanLocale) {
  fakes::GermanLocale de;
  fakes::SilentServer silent;
  auto [kind, msg] = error_of([&] { device::http_post(silent.origin() + "/x", {}, "body", 300ms); });
  EXPECT_EQ(kind, "Timeout");
  EXPECT_EQ(msg, "no data for 0.3 s (timeout=0.3)");
}

TEST_F(HttpTest, TheTimeOutBoundsEachWaitNotTheWholeExchange) {
  // Ten pieces 150 ms apart: 1.5 s in all, far beyond the 600 ms limit, but never a long wait.
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 10) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(150ms);
      sink.write("x", 1);
      return true;
    });
  });
  auto r = device::http_get(url("/slow"), {}, 600ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(10, 'x'));
}

TEST_F(HttpTest, AReplyThatStallsHalfWayTimesOut) {
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("begin", 5);
        return true;
      }
      std::this_thread::sleep_for(1200ms);
      sink.done();
      return true;
    });
  });
  auto [kind, msg] = error_of([&] { device::http_get(url("/stall"), {}, 300ms); });
  EXPECT_EQ(kind, "Timeout");
}

TEST(HttpErrors, TransportFailuresCarryTheirKindNames) {
  fakes::RecordingServer plain;
  struct Case {
    std::string url;
    std::string kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/x?key=SECRET", "ConnectionError"},
      // TLS spoken to a server that only speaks plain HTTP.
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/x?key=SECRET", "TLSError"},
      {"not a url?key=SECRET", "InvalidURL"},
      {"", "InvalidURL"},
      {"ftp://127.0.0.1/x?key=SECRET", "InvalidURL"},
      {"http://[::1/x?key=SECRET", "InvalidURL"},
  };
  for (const auto& c : cases) {
    auto [kind, msg] = error_of([&] { device::http_get(c.url, {}, 3s); });
    EXPECT_EQ(kind, c.kind) << c.url << ": " << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
  }
}

TEST_F(HttpTest, AHeaderWithALineBreakIsRefusedAndNothingIsSent) {
  for (auto h :
       {device::Headers{{"X-Talvona-Device", "abc\r\nX-Evil: 1"}}, device::Headers{{"Bad\nName", "v"}}}) {
    auto [kind, msg] = error_of([&] { device::http_post(url("/s"), h, "", 5s); });
    EXPECT_EQ(kind, "InvalidHeader");
  }
  EXPECT_EQ(server.count(), 0u);
}

class DownloadTest : public HttpTest {
 protected:
  fakes::TempDir dir;
  std::filesystem::path dest = dir.path() / "update.zip";
};

TEST_F(DownloadTest, AnOkReplyIsStreamedIntoTheFile) {
  std::string data(2'500'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  server.reply(200, data, "application/zip");
  std::uint64_t last_received = 0, last_total = 0;
  int calls = 0;
  device::Request req;
  req.url = url("/Talvona.zip");
  req.timeout = 5s;
  auto r = device::http_download(req, dest, [&](std::uint64_t received, std::uint64_t total) {
    EXPECT_GE(received, last_received);
    last_received = received;
    last_total = total;
    ++calls;
    return true;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(slurp(dest), data);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(last_total, data.size());
}

TEST_F(DownloadTest, AnotherStatusLeavesTheFileAloneAndReturnsTheBody) {
  server.reply(404, "missing", "text/plain");
  device::Request req;
  req.url = url("/Talvona.zip");
  auto r = device::http_download(req, dest);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "missing");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, FailedOrCancelledDownloadsLeaveNoPartialFile) {
  server.on([](const httplib::Request& req, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip",
                                     [stall = req.path == "/stall"](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= 200'000) {
                                         if (stall) std::this_thread::sleep_for(1200ms);
                                         sink.done();
                                         return true;
                                       }
                                       std::string piece(50'000, 'z');
                                       sink.write(piece.data(), piece.size());
                                       return true;
                                     });
  });
  device::Request req;
  req.url = url("/stall");
  req.timeout = 300ms;
  EXPECT_EQ(error_of([&] { device::http_download(req, dest); }).first, "Timeout");
  EXPECT_FALSE(std::filesystem::exists(dest));

  req.url = url("/cancel");
  req.timeout = 5s;
  auto stop_early = [](std::uint64_t received, std::uint64_t) { return received < 100'000; };
  EXPECT_EQ(error_of([&] { device::http_download(req, dest, stop_early); }).first, "Cancelled");
  EXPECT_FALSE(std::filesystem::exists(dest));

  // A folder that does not exist cannot take the file.
  req.url = url("/ok");
  EXPECT_EQ(error_of([&] { device::http_download(req, dir.path() / "no" / "such.zip"); }).first, "OSError");
}

}  // namespace

namespace {

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy on loopback: answers CONNECT host:port with a tunnel to 127.0.0.1:port, whatever the
// host, any other request with "via proxy" itself, and remembers the request heads it got.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) relays_.emplace_back([this, c] { relay(c); });
      }
    });
  }
  ~LoopbackProxy() {
    stop_ = true;
    accepter_.join();
    for (auto& t : relays_) t.join();
    ::close(fd_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard g(mu_);
    return heads_;
  }

 private:
  void relay(int client) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &ch, 1) == 1) head += ch;
    {
      std::lock_guard g(mu_);
      heads_.push_back(head);
    }
    const auto sp = head.find(' '), colon = head.rfind(':', head.find(' ', sp + 1));
    const int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (head.rfind("CONNECT ", 0) != 0) {
      // A plain request to forward: answered here.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy";
      (void)!::write(client, reply.data(), reply.size());
    } else if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, no.data(), no.size());
    } else {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(client, ok.data(), ok.size());
      char buf[16384];
      while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
          if (!p[i].revents) continue;
          const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) closed = true;
        }
        if (closed) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> relays_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace

TEST(HttpProxy, PlainCallsGoToTheProxyWithTheWholeAddressAndItsCredentials) {
  LoopbackProxy proxy;
  EnvGuard env("http_proxy", "http://user:pw@" + proxy.address().substr(7));
  // The host does not resolve here: only the proxy ever looks it up.
  auto r = device::http_get("http://talvona.test:8123/a?b=1", {{"X-Talvona-Device", "abc"}}, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_EQ(head.rfind("GET http://talvona.test:8123/a?b=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const char* line :
       {"\r\nHost: talvona.test:8123\r\n", "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n",  // user:pw
        "\r\nX-Talvona-Device: abc\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " missing in " << head;

  // Loopback (the local back end) and what no_proxy names go direct.
  fakes::RecordingServer direct;
  EXPECT_EQ(device::http_get(direct.origin() + "/d", {}, 5s).status, 200);
  EXPECT_EQ(direct.count(), 1u);
  EnvGuard exempt("no_proxy", "example.org, .test");
  EXPECT_EQ(error_of([] { device::http_get("http://talvona.test:8123/a", {}, 3s); }).first,
            "ConnectionError");
  EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST(HttpProxy, SecureCallsTunnelThroughTheProxyAndCheckTheOriginsCertificate) {
  fakes::TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  const std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=talvona.test -addext "
      "subjectAltName=DNS:talvona.test -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  httplib::SSLServer origin(cert.c_str(), key.c_str());
  origin.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("secure " + req.body, "text/plain");
  });
  const int port = origin.bind_to_any_port("127.0.0.1");
  std::thread t([&] { origin.listen_after_bind(); });
  while (!origin.is_running()) std::this_thread::sleep_for(1ms);

  LoopbackProxy proxy;
  EnvGuard env("https_proxy", proxy.address());
  const std::string url = "https://talvona.test:" + std::to_string(port) + "/x";
  {
    EnvGuard ca("TALVONA_CA_FILE", cert.string());
    auto r = device::http_post(url, {}, "hello", 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secure hello");
  }
  ASSERT_FALSE(proxy.heads().empty());
  EXPECT_EQ(proxy.heads()[0].rfind("CONNECT talvona.test:" + std::to_string(port) + " HTTP/1.1\r\n", 0), 0u)
      << proxy.heads()[0];
  // Without trusting the certificate the tunnel does not help.
  EXPECT_EQ(error_of([&] { device::http_post(url, {}, "hello", 5s); }).first, "TLSError");
  origin.stop();
  t.join();
}
