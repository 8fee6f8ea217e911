// Two talvona-server processes on one port (SO_REUSEPORT) and one PostgreSQL database, as a team
// runs them: a hundred devices post support messages through both at once, over loopback with a
// plain HTTP client. Every thread must come out complete and in order, the unread counts must
// count the replies, no request may fail, and both processes must have served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/storage.h"
#include "tests/server/pg_cluster.h"
#include "tests/server/storage_contract.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kContact = "/api_talvona_contact.php";
constexpr const char* kStatus = "/api_talvona_status.php";
constexpr int kDevices = 100;
constexpr int kMessages = 5;

// A talvona-server process; stopped with SIGTERM (as systemd stops it) and reaped.
class Server {
 public:
  Server(const fs::path& dir, const std::string& database, int port) : port_file_(dir / "port") {
    fs::create_directories(dir);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {TALVONA_SERVER_EXE,
                                     "--listen",
                                     listen,
                                     "--port-file",
                                     port_file_.string(),
                                     "--data",
                                     dir.string(),
                                     "--log",
                                     (dir / "server.log").string(),
                                     "--database",
                                     database,
                                     "--reuse-port",
                                     "--decoders",
                                     "1",
                                     "--threads",
                                     "2",
                                     "--clean",
                                     "none"};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TALVONA_SERVER_EXE, argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream in(port_file_);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() { stop(); }
  int port() const { return port_; }
  // The exit status of a clean stop; -1 when the process did not exit by itself.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  fs::path port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

std::string device_of(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x", 0xfeed0000u + i, i * 7919u, i * 104729u, 0xd00du + i);
  return id;
}

std::string message_of(int device, int k) {
  return "Gerät " + std::to_string(device) + ", Nachricht " + std::to_string(k);
}

// The number of access-log lines of one call with one status.
int served(const fs::path& log, const std::string& call) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(call) != std::string::npos) ++n;
  return n;
}

TEST(ServerScale, TwoProcessesOnOnePortAndOneDatabaseServeAHundredDevices) {
  SKIP_WITHOUT_POSTGRES();
  storage_test::ScratchDir dir;
  const std::string url = storage_test::PgCluster::fresh_database(dir.path().filename().string());
  Server first(dir.path() / "first", url, 0);
  ASSERT_GT(first.port(), 0) << "the first server did not start";
  Server second(dir.path() / "second", url, first.port());
  ASSERT_EQ(second.port(), first.port()) << "the second server did not start on the same port";
  const int port = first.port();

  std::atomic<int> failed{0}, server_errors{0};
  std::vector<std::string> problems(kDevices);
  std::vector<std::thread> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.emplace_back([&, i] {
      // A new connection per request, so that each device's messages go through both processes.
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(false);
      c.set_read_timeout(60, 0);
      c.set_connection_timeout(60, 0);
      const httplib::Headers h = {{"X-Talvona-Device", device_of(i)}};
      for (int k = 1; k <= kMessages; ++k) {
        auto r = c.Post(kContact, h, json{{"message", message_of(i, k)}}.dump(), "application/json");
        if (!r || r->status != 200) {
          ++failed;
          if (r && r->status >= 500) ++server_errors;
          problems[i] =
              r ? "status " + std::to_string(r->status) : "no answer: " + httplib::to_string(r.error());
          return;
        }
        // The answer holds the thread so far, the new message last.
        const auto thread = json::parse(r->body)["thread"];
        if (thread.size() != std::size_t(k) || thread.back()["body"] != message_of(i, k)) {
          ++failed;
          problems[i] = "thread after message " + std::to_string(k) + ": " + thread.dump();
          return;
        }
      }
    });
  }
  for (auto& t : devices) t.join();
  EXPECT_EQ(server_errors.load(), 0);
  ASSERT_EQ(failed.load(), 0) << [&] {
    for (const auto& p : problems)
      if (!p.empty()) return p;
    return std::string();
  }();

  // The makers answer through the database: device i gets i % 3 replies.
  {
    auto storage = backend::open_postgres(url);
    for (int i = 0; i < kDevices; ++i)
      for (int r = 0; r < i % 3; ++r)
        storage->append_message(device_of(i), "admin", "Antwort", 2'000'000'000);
  }
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(false);
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    const httplib::Headers h = {{"X-Talvona-Device", device_of(i)}};
    auto status = c.Post(kStatus, h, "", "application/json");
    ASSERT_TRUE(status && status->status == 200);
    EXPECT_EQ(json::parse(status->body)["contact_unread"], i % 3);
    auto thread = c.Get(kContact, h);
    ASSERT_TRUE(thread && thread->status == 200);
    const auto list = json::parse(thread->body)["thread"];
    ASSERT_EQ(list.size(), std::size_t(kMessages + i % 3));
    for (int k = 1; k <= kMessages; ++k) EXPECT_EQ(list[k - 1]["body"], message_of(i, k));
    status = c.Post(kStatus, h, "", "application/json");
    ASSERT_TRUE(status && status->status == 200);
    EXPECT_EQ(json::parse(status->body)["contact_unread"], 0) << "the fetch marked the replies read";
  }

  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
  const std::string posted = "POST /api_talvona_contact.php 200";
  const int by_first = served(dir.path() / "first" / "server.log", posted);
  const int by_second = served(dir.path() / "second" / "server.log", posted);
  EXPECT_GT(by_first, 0) << "the first process served no message";
  EXPECT_GT(by_second, 0) << "the second process served no message";
  EXPECT_EQ(by_first + by_second, kDevices * kMessages);
  std::printf("messages served: %d by the first process, %d by the second\n", by_first, by_second);
}

// The makers' commands on the shared database, named by the option or by the environment.
TEST(ServerAdmin, TheCommandsWorkOnThePostgresDatabase) {
  SKIP_WITHOUT_POSTGRES();
  storage_test::ScratchDir dir;
  const std::string url = storage_test::PgCluster::fresh_database(dir.path().filename().string());
  const std::string device = device_of(1);
  backend::open_postgres(url)->append_message(device, "user", "Hilfe", 1);
  const std::string exe = TALVONA_SERVER_EXE, data = (dir.path() / "data").string();
  const std::string out = (dir.path() / "out.txt").string();
  ASSERT_EQ(std::system(("TALVONA_SERVER_DATABASE='" + url + "' " + exe + " reply " + device +
                         " 'Wir schauen nach' --data " + data)
                            .c_str()),
            0);
  ASSERT_EQ(std::system((exe + " threads --database '" + url + "' --data " + data + " > " + out).c_str()), 0);
  std::stringstream listing;
  listing << std::ifstream(out).rdbuf();
  EXPECT_NE(listing.str().find(device + "  unanswered 0  messages 2"), std::string::npos) << listing.str();
  const auto thread = backend::open_postgres(url)->thread(device, false);
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1].body, "Wir schauen nach");
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "talvona.db")) << "no SQLite file beside the database";
}

// Options that cannot work are refused before anything starts, the password never echoed.
TEST(ServerOptions, DatabaseAndReusePortAreChecked) {
  storage_test::ScratchDir dir;
  const std::string exe = TALVONA_SERVER_EXE, data = " --data " + dir.path().string();
  const std::string err = (dir.path() / "err.txt").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--reuse-port", "--reuse-port needs a shared database"},
      {"--database mysql://u:topsecret@h/db", "postgresql://"},
      {"threads --database /var/lib/x.db", "postgresql://"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(args);
    const int status = std::system((exe + " " + args + data + " --listen 127.0.0.1:0 2> " + err).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    EXPECT_NE(text.str().find(says), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("topsecret"), std::string::npos) << text.str();
  }
}

}  // namespace
