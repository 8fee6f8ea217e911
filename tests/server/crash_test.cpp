// The server's data survive a kill at any moment: support messages stream in while the server is
// killed at random points; after each restart every message that was answered with 200 is there, in
// order, and the database passes SQLite's integrity check.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
constexpr const char* kContact = "/api_talvona_contact.php";

class Server {
 public:
  explicit Server(const fs::path& data) : port_file_(data / "port") {
    fs::remove(port_file_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string d = data.string(), pf = port_file_.string(), log = (data / "access.log").string();
      ::execl(TALVONA_SERVER_EXE, TALVONA_SERVER_EXE, "--listen", "127.0.0.1:0", "--port-file", pf.c_str(),
              "--data", d.c_str(), "--log", log.c_str(), "--decoders", "1", "--clean", "none", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::ifstream in(port_file_);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() { kill(); }
  int port() const { return port_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::vector<std::string> thread_bodies(int port) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(kContact, {{"X-Talvona-Device", kDevice}});
  EXPECT_TRUE(r && r->status == 200);
  std::vector<std::string> out;
  if (!r) return out;
  const json reply = json::parse(r->body);
  for (const auto& m : reply["thread"]) out.push_back(m["body"]);
  return out;
}

// Every confirmed message is in the thread, in order; the thread holds nothing that was not sent (a
// message stored just before the kill, whose answer never went out, may be there too).
::testing::AssertionResult holds_confirmed(const std::vector<std::string>& thread,
                                           const std::vector<std::string>& confirmed, int sent) {
  std::size_t next = 0;
  for (const auto& body : thread) {
    if (next < confirmed.size() && body == confirmed[next]) ++next;
    const auto number = std::stoi(body.substr(body.find(' ') + 1));
    if (number < 1 || number > sent) return ::testing::AssertionFailure() << "never sent: " << body;
  }
  if (next < confirmed.size())
    return ::testing::AssertionFailure()
           << "lost a confirmed message: " << confirmed[next] << " (" << thread.size() << " in the thread, "
           << confirmed.size() << " confirmed)";
  return ::testing::AssertionSuccess();
}

std::string integrity(const fs::path& db) {
  sqlite3* h = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return result;
}

TEST(ServerCrash, AnsweredSupportMessagesSurviveKills) {
  const fs::path data = fs::temp_directory_path() / ("talvona-server-crash-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  std::mt19937 rng(std::random_device{}());
  // The thread as last read after a restart, followed by what the server confirmed since.
  std::vector<std::string> answered;
  int sent = 0;
  for (int round = 0; round < 6; ++round) {
    Server server(data);
    ASSERT_GT(server.port(), 0) << "the server did not start in round " << round;
    // Everything confirmed before is still there, in order, after the restart.
    const auto thread = thread_bodies(server.port());
    ASSERT_TRUE(holds_confirmed(thread, answered, sent)) << "round " << round;
    answered = thread;
    std::atomic<bool> stop{false};
    std::thread client([&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_keep_alive(true);
      while (!stop) {
        const std::string body = "Nachricht " + std::to_string(++sent) + " — äöü";
        auto r = c.Post(kContact, {{"X-Talvona-Device", kDevice}}, json{{"message", body}}.dump(),
                        "application/json");
        if (!r) break;  // the server is gone
        if (r->status == 200) answered.push_back(body);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(rng)));
    server.kill();
    stop = true;
    client.join();
  }
  Server server(data);
  ASSERT_GT(server.port(), 0);
  EXPECT_TRUE(holds_confirmed(thread_bodies(server.port()), answered, sent));
  server.kill();
  EXPECT_EQ(integrity(data / "talvona.db"), "ok");
  EXPECT_GT(answered.size(), 10u) << "too few messages went through for the test to mean anything";
  std::printf("%zu messages stored, %d sent across 6 kills\n", answered.size(), sent);
  fs::remove_all(data);
}

}  // namespace
