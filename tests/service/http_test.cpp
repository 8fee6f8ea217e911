#include "service/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

TEST_F(HttpTest, EveryCallOpensItsOwnConnection) {
  device::http_get(url("/1"), {}, 5s);
  device::http_get(url("/2"), {}, 5s);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].remote_port, reqs[1].remote_port);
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
