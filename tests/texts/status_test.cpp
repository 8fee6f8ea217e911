// The server status cache and the support chat client against a service back end on loopback.
#include "service/status.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/device_id.h"

namespace device {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the device identity file out of the real home folder.
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/talvona-status-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", tmpl, 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TempHome);

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct Seen {
  std::string method, path, device, content_type, body;
};

// The service back end's status and contact endpoints, answering whatever the test sets.
class FakeService {
 public:
  FakeService() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard g(m_);
        seen_.push_back({req.method, req.path, req.get_header_value("X-Talvona-Device"),
                         req.get_header_value("Content-Type"), req.body});
        r = reply_;
      }
      if (r.delay.count() > 0) {
        // Held until the time passes or the test ends, whichever comes first.
        std::unique_lock lock(m_);
        released_cv_.wait_for(lock, r.delay, [this] { return released_; });
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    server_.Post("/api_talvona_status.php", handle);
    server_.Get("/api_talvona_contact.php", handle);
    server_.Post("/api_talvona_contact.php", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    setenv("TALVONA_SERVICE_ORIGIN", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~FakeService() {
    {
      std::lock_guard g(m_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  void reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard g(m_);
    reply_ = {status, std::move(body), delay};
  }
  std::vector<Seen> seen() {
    std::lock_guard g(m_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable released_cv_;
  bool released_ = false;
  Reply reply_;
  std::vector<Seen> seen_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { _set_timeouts(300ms, 300ms); }
  void TearDown() override { _set_timeouts(10s, 12s); }
  FakeService service;
};

// A failed or unusable reply of either kind: the cases both clients must survive.
struct BadReply {
  const char* name;
  int status;
  std::string body;
  std::chrono::milliseconds delay;
};
const std::vector<BadReply> kBadReplies = {
    {"array body", 200, "[1, 2]", 0ms},
    {"number body", 200, "5", 0ms},
    {"text body", 200, "\"contact_unread\"", 0ms},
    {"not JSON", 200, "<html>busy</html>", 0ms},
    {"empty body", 200, "", 0ms},
    {"cut-off JSON", 200, "{\"contact_unread\": 9, \"thread\": [", 0ms},
    {"status 500", 500, R"({"contact_unread": 9, "thread": [{"sender": "admin", "body": "x"}]})", 0ms},
    {"status 404", 404, R"({"contact_unread": 9, "thread": [{"sender": "admin", "body": "x"}]})", 0ms},
    {"status 201", 201, R"({"contact_unread": 9, "thread": [{"sender": "admin", "body": "x"}]})", 0ms},
    {"time-out", 200, R"({"contact_unread": 9, "thread": [{"sender": "admin", "body": "x"}]})", 10s},
};

using StatusPoll = ServiceTest;

TEST_F(StatusPoll, GoodReplyReplacesTheStatusWhole) {
  service.reply(200, R"({"contact_unread": 3, "app_version": "1.0.6", "motd": {"a": 1}})");
  const ServerStatus first = refresh_status();
  EXPECT_EQ(*first, json::parse(R"({"contact_unread": 3, "app_version": "1.0.6", "motd": {"a": 1}})"));
  EXPECT_EQ(*server_status(), *first);
  EXPECT_EQ(contact_unread(), 3);

  service.reply(200, R"({"contact_unread": "1"})");
  EXPECT_EQ(*refresh_status(), json::parse(R"({"contact_unread": "1"})"));  // nothing of the old kept
  EXPECT_EQ(contact_unread(), 1);
  EXPECT_EQ(*first, json::parse(R"({"contact_unread": 3, "app_version": "1.0.6", "motd": {"a": 1}})"))
      << "a status handed out earlier never changes";

  service.reply(200, "{}");
  refresh_status();
  EXPECT_EQ(contact_unread(), 0);

  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api_talvona_status.php");
  EXPECT_EQ(seen[0].device, device_id());
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(StatusPoll, BadRepliesKeepTheLastStatus) {
  service.reply(200, R"({"contact_unread": 4, "app_version": "1.0.7"})");
  const json good = *refresh_status();
  for (const auto& bad : kBadReplies) {
    service.reply(bad.status, bad.body, bad.delay);
    EXPECT_EQ(*refresh_status(), good) << bad.name;
    EXPECT_EQ(contact_unread(), 4) << bad.name;
  }
  setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:1", 1);  // nothing listens there
  EXPECT_EQ(*refresh_status(), good) << "connection refused";
  setenv("TALVONA_SERVICE_ORIGIN", "http://[bad", 1);
  EXPECT_EQ(*refresh_status(), good) << "invalid URL";
}

// Readers on other threads see one whole object or the next, never a mixture.
TEST_F(StatusPoll, ReadersSeeWholeObjects) {
  service.reply(200, R"({"contact_unread": 2, "app_version": "2"})");
  refresh_status();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      service.reply(200, i % 2 ? R"({"contact_unread": 1, "app_version": "1"})"
                               : R"({"contact_unread": 2, "app_version": "2"})");
      refresh_status();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const ServerStatus s = server_status();
    EXPECT_EQ(std::to_string(s->at("contact_unread").get<int>()), s->at("app_version").get<std::string>());
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST_F(StatusPoll, PollerStartsOnceAndAsksAtOnce) {
  service.reply(200, R"({"contact_unread": 7})");
  start_poller(1h);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (contact_unread() != 7 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(contact_unread(), 7) << "the first request goes out at once";
  ASSERT_EQ(service.seen().size(), 1u);

  // A second poller with a short interval would ask many times within this wait.
  start_poller(1ms);
  start_poller();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.seen().size(), 1u);
}

TEST(UnreadCount, Conversions) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {json(3), 3},
      {json("3"), 3},
      {json(2.7), 2},
      {json(-2.7), -2},
      {json(0.4), 0},
      {json(true), 1},
      {json(false), 0},
      {json(nullptr), 0},
      {json(0), 0},
      {json(""), 0},
      {json("x"), 0},
      {json::array({1}), 0},
      {json::object({{"n", 1}}), 0},
      {json(" 4 "), 4},
      {json("\t5\n"), 5},
      {json("+6"), 6},
      {json("-2"), -2},
      {json("007"), 7},
      {json("3.0"), 0},
      {json("1e3"), 0},
      {json("0x10"), 0},
      {json("- 3"), 0},
      {json("+-3"), 0},
      {json("3 4"), 0},
      {json(" "), 0},
      {json(1e300), kMax},
      {json(18446744073709551615ull), kMax},
      {json("99999999999999999999"), kMax},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_unread_count(value), expected) << value.dump();
}

using SupportThread = ServiceTest;

const char* const kThread =
    R"([{"sender": "user", "body": "Hallo"}, {"sender": "admin", "body": " Hi! "}, {"body": "no sender"}])";

TEST_F(SupportThread, FetchReturnsTheThreadAsReceived) {
  service.reply(200, std::string(R"({"thread": )") + kThread + R"(, "unread": 0})");
  EXPECT_EQ(contact_thread(), json::parse(kThread));
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api_talvona_contact.php");
  EXPECT_EQ(seen[0].device, device_id());
}

TEST_F(SupportThread, NoThreadGivesAnEmptyList) {
  const std::vector<std::pair<int, std::string>> replies = {
      {200, R"({"thread": null})"}, {200, "{}"}, {200, R"({"thread": []})"},
      {200, R"({"thread": "x"})"},  {404, "{}"}, {404, std::string(R"({"thread": )") + kThread + "}"},
  };
  for (const auto& [status, body] : replies) {
    service.reply(status, body);
    EXPECT_EQ(contact_thread(), json::array()) << status << " " << body;
  }
  for (const auto& bad : kBadReplies) {
    service.reply(bad.status, bad.body, bad.delay);
    EXPECT_EQ(contact_thread(), json::array()) << bad.name;
  }
}

TEST_F(SupportThread, SendPostsTheMessageAndReturnsTheNewThread) {
  service.reply(200, std::string(R"({"thread": )") + kThread + "}");
  const std::string message = "Zeile eins — ü\n\"zwei\"";
  EXPECT_EQ(contact_send(message), json::parse(kThread));
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api_talvona_contact.php");
  EXPECT_EQ(seen[0].device, device_id());
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(json::parse(seen[0].body), json({{"message", message}}));
}

// contact_send gives an empty list both for a lost message and for one that arrived without a
// thread; contact_deliver tells them apart.
TEST_F(SupportThread, DeliveredOrFailed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    bool delivered;
    json thread;
  };
  std::vector<Case> cases = {
      {"thread", 200, std::string(R"({"thread": )") + kThread + "}", 0ms, true, json::parse(kThread)},
      {"no thread", 200, "{}", 0ms, true, json::array()},
      {"null thread", 200, R"({"thread": null})", 0ms, true, json::array()},
  };
  for (const auto& bad : kBadReplies)
    cases.push_back({bad.name, bad.status, bad.body, bad.delay, false, json::array()});
  for (const auto& c : cases) {
    service.reply(c.status, c.body, c.delay);
    const ContactDelivery d = contact_deliver("hello");
    EXPECT_EQ(d.delivered, c.delivered) << c.name;
    EXPECT_EQ(d.thread, c.thread) << c.name;
    EXPECT_EQ(contact_send("hello"), c.thread) << c.name;
  }
  setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:1", 1);
  EXPECT_FALSE(contact_deliver("hello").delivered) << "connection refused";
  EXPECT_EQ(contact_send("hello"), json::array());
}

}  // namespace
}  // namespace device
