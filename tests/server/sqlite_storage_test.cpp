// What only the SQLite file has: its modes on disk, its journal and its schema versions.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/server/storage_contract.h"

namespace storage_test {
namespace {

using backend::StorageError;

// A connection of the test's own, to make files by hand and look into them.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // The first column of the first row, as text ("" when there is none).
  std::string value(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SqliteFile : public testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "talvona.db"; }
  ScratchDir dir_;
};

TEST_F(SqliteFile, FoldersAndFilesArePrivate) {
  auto old_mask = ::umask(022);
  auto file = dir_.path() / "data" / "server" / "talvona.db";
  {
    auto s = backend::open_sqlite(file);
    s->append_message("0123456789abcdef0123456789abcdef", "user", "secret", 1);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir_.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "data" / "server"), 0700u);
    auto wal = file;
    wal += "-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_EQ(mode_of(wal), 0600u) << "the journal holds the same messages";
  }
  ::umask(old_mask);
  EXPECT_EQ(RawDb(file).value("PRAGMA journal_mode"), "wal");
}

// The admin process commits a reply while the device's fetch runs: the fetch must mark read only
// what it returned. The pause lets the fetch start before the commit; the assertion holds for any
// timing, the pause only gives a fetch that reads and marks in two steps the chance to fail.
TEST_F(SqliteFile, AReplyCommittedDuringAFetchIsReadOnlyIfReturned) {
  const std::string device = "0123456789abcdef0123456789abcdef";
  auto s = backend::open_sqlite(file());
  s->append_message(device, "user", "question", 1);
  s->append_message(device, "admin", "first reply", 2);

  RawDb other(file());
  other.exec("BEGIN IMMEDIATE; INSERT INTO messages (device, sender, body, time) VALUES ('" + device +
             "', 'admin', 'second reply', 3);");
  auto fetch = std::async(std::launch::async, [&] { return s->thread(device, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  other.exec("COMMIT;");

  auto fetched = fetch.get();
  auto returned =
      std::count_if(fetched.begin(), fetched.end(), [](const auto& m) { return m.sender == "admin"; });
  EXPECT_EQ(s->unread_replies(device), 2 - returned);
}

// Each way a file can be found before the first open at the current version.
TEST_F(SqliteFile, OlderFilesAreMigratedOnOpen) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}},
      {"zero bytes", [](const std::filesystem::path& f) { std::ofstream{f}; }},
      {"version 0 with a table of someone else's",
       [](const std::filesystem::path& f) {
         RawDb db(f);
         db.exec(
             "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('left alone'); PRAGMA user_version = "
             "0;");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto f = dir.path() / "talvona.db";
    c.make(f);
    {
      auto s = backend::open_sqlite(f);
      s->append_message("0123456789abcdef0123456789abcdef", "user", "after migration", 5);
      s->set_release({"1.0.6", "https://x.test/a.zip", "https://x.test/a.dmg", "n", "", ""});
      EXPECT_EQ(s->thread("0123456789abcdef0123456789abcdef", false).size(), 1u);
    }
    RawDb db(f);
    EXPECT_EQ(db.value("PRAGMA user_version"), "2");
    EXPECT_EQ(db.value("SELECT count(*) FROM messages"), "1");
    // A second open finds the current version and changes nothing.
    backend::open_sqlite(f);
    EXPECT_EQ(db.value("SELECT count(*) FROM messages"), "1");
  }
}

TEST_F(SqliteFile, AFailedMigrationLeavesTheFileAsItWas) {
  {
    RawDb db(file());
    // A table in the way of the first step: the step fails part-way.
    db.exec("CREATE TABLE messages (whatever INTEGER);");
  }
  EXPECT_THROW(backend::open_sqlite(file()), StorageError);
  RawDb db(file());
  EXPECT_EQ(db.value("PRAGMA user_version"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_schema WHERE name = 'devices'"), "0")
      << "the tables made before the failure were rolled back";
}

TEST_F(SqliteFile, AFileFromANewerProgramIsRefusedUntouched) {
  RawDb(file()).exec("PRAGMA user_version = 99;");
  try {
    backend::open_sqlite(file());
    FAIL() << "opened a file of schema version 99";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("99"), std::string::npos) << e.what();
  }
  RawDb db(file());
  EXPECT_EQ(db.value("PRAGMA user_version"), "99");
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_schema"), "0");
}

TEST_F(SqliteFile, AFileThatIsNoDatabaseGivesSqlitesMessage) {
  std::ofstream(file()) << "this is not a database, just some text that is long enough to have a header";
  try {
    backend::open_sqlite(file());
    FAIL() << "opened a text file";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace storage_test
