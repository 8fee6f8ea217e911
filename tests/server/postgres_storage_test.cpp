// The storage contract on PostgreSQL, and what only the shared database has: its schema versions,
// processes migrating together, the connection pool, state that several processes share.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/schema.h"
#include "tests/server/pg_cluster.h"
#include "tests/server/storage_contract.h"

namespace storage_test {
namespace {

using backend::StorageError;

const std::string A = "0123456789abcdef0123456789abcdef";

// A database of its own for each scratch folder: made empty on the folder's first open.
std::unique_ptr<backend::Storage> open_for(const std::filesystem::path& scratch) {
  const std::string name = scratch.filename().string();
  const auto marker = scratch / "postgres-database";
  if (!std::filesystem::exists(marker)) {
    PgCluster::fresh_database(name);
    std::ofstream(marker) << name << "\n";
  }
  return backend::open_postgres(PgCluster::database_url(name));
}

INSTANTIATE_TEST_SUITE_P(Postgres, StorageContract,
                         testing::Values(StorageBackend{"postgres", open_for,
                                                        [] { return PgCluster::missing(); }}),
                         backend_name);

// A session of the test's own, to look into a database and to prepare one by hand.
class Raw {
 public:
  explicit Raw(const std::string& url) : c_(url) {}
  void exec(const std::string& sql) {
    pqxx::nontransaction tx(c_);
    tx.exec(sql);
  }
  // The first column of the first row, as text ("" when there is none or it is NULL).
  std::string value(const std::string& sql) {
    pqxx::nontransaction tx(c_);
    auto r = tx.exec(sql);
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }

 private:
  pqxx::connection c_;
};

class PostgresDatabase : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_POSTGRES();
    url_ = PgCluster::fresh_database(dir_.path().filename().string());
  }
  std::string steps() const { return std::to_string(backend::postgres_schema_steps().size()); }
  ScratchDir dir_;
  std::string url_;
};

TEST(SchemaFile, StepsAreSplitAndNumberedInOrder) {
  const auto steps =
      backend::schema_steps("-- what the file is\n-- step 1\nCREATE a;\n\n-- step 2\nCREATE b;\n");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], "CREATE a;\n\n");
  EXPECT_EQ(steps[1], "CREATE b;\n");
  for (const char* bad : {"-- step 1\na;\n-- step 3\nb;\n", "-- step 2\na;\n", "-- step 1\n-- step 1\n",
                          "no steps at all\n", "-- step one\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(backend::schema_steps(bad), StorageError);
  }
  EXPECT_GE(backend::sqlite_schema_steps().size(), 2u);
  EXPECT_GE(backend::postgres_schema_steps().size(), 1u);
}

TEST_F(PostgresDatabase, AnEmptyDatabaseIsMigratedOnceOnOpen) {
  {
    auto s = backend::open_postgres(url_);
    s->append_message(A, "user", "after migration", 5);
  }
  Raw db(url_);
  EXPECT_EQ(db.value("SELECT version FROM talvona_schema"), steps());
  EXPECT_EQ(db.value("SELECT count(*) FROM talvona_schema"), "1");
  // A second open finds the current version and changes nothing.
  backend::open_postgres(url_)->touch_device(A, 9);
  EXPECT_EQ(db.value("SELECT count(*) FROM talvona_schema"), "1");
  EXPECT_EQ(db.value("SELECT count(*) FROM messages"), "1");
}

TEST_F(PostgresDatabase, AFailedMigrationLeavesTheDatabaseAsItWas) {
  Raw db(url_);
  // A table in the way of the first step: the step fails part-way.
  db.exec("CREATE TABLE messages (whatever INTEGER)");
  EXPECT_THROW(backend::open_postgres(url_), StorageError);
  EXPECT_EQ(db.value("SELECT to_regclass('talvona_schema')::text"), "")
      << "the version table was rolled back";
  EXPECT_EQ(db.value("SELECT to_regclass('devices')::text"), "") << "the tables made before the failure too";
}

TEST_F(PostgresDatabase, ADatabaseOfANewerProgramIsRefusedUntouched) {
  Raw db(url_);
  db.exec("CREATE TABLE talvona_schema (version INTEGER NOT NULL); INSERT INTO talvona_schema VALUES (99)");
  try {
    backend::open_postgres(url_);
    FAIL() << "opened a database of schema version 99";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("99"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db.value("SELECT version FROM talvona_schema"), "99");
  EXPECT_EQ(db.value("SELECT to_regclass('devices')::text"), "");
}

// Two processes open an empty database at the same moment. The test holds the migration lock until
// both wait for it, so that both are inside their migration at once; then both must succeed with
// one schema between them.
TEST_F(PostgresDatabase, TwoProcessesMigratingAtOnceMigrateOnce) {
  Raw holder(url_);
  holder.exec("SELECT pg_advisory_lock(" + std::to_string(backend::POSTGRES_MIGRATION_LOCK) + ")");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        backend::open_postgres(url_, 1)->append_message(A, "user", "from process " + std::to_string(i), i);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  Raw watcher(url_);
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())";
  for (int i = 0; i < 3000 && watcher.value(waiting) != "2"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(watcher.value(waiting), "2") << "both processes wait for the migration lock";
  holder.exec("SELECT pg_advisory_unlock(" + std::to_string(backend::POSTGRES_MIGRATION_LOCK) + ")");
  for (pid_t pid : children) {
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed to open the database";
  }
  EXPECT_EQ(watcher.value("SELECT version FROM talvona_schema"), steps());
  EXPECT_EQ(watcher.value("SELECT count(*) FROM talvona_schema"), "1");
  EXPECT_EQ(watcher.value("SELECT count(*) FROM messages"), "2");
}

// The server ends every session of the pool (as a restart or an operator would): the next calls
// get new connections and succeed, and the pool never holds more connections than it may.
TEST_F(PostgresDatabase, BrokenPoolConnectionsAreReplaced) {
  auto s = backend::open_postgres(url_, 2);
  Raw admin(url_);
  const std::string ours =
      "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
      "AND backend_type = 'client backend'";
  // Four threads share the pool's two connections.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) s->append_message(A, i % 2 ? "admin" : "user", "m", i);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(std::stoi(admin.value("SELECT count(*) " + ours)), 2) << "at most the pool's size";
  const std::string before = admin.value("SELECT string_agg(pid::text, ',') " + ours);

  admin.exec("SELECT pg_terminate_backend(pid) " + ours);
  for (int i = 0; i < 3000 && admin.value("SELECT count(*) " + ours) != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(admin.value("SELECT count(*) " + ours), "0");

  // Reads, a write in a transaction, and the token statements, each on a replaced connection.
  EXPECT_EQ(s->thread(A, false).size(), 80u);
  s->append_message(A, "user", "after the restart", 100);
  s->add_token("d", A, 200);
  EXPECT_EQ(s->take_token("d", 150), A);
  EXPECT_EQ(s->thread(A, false).back().body, "after the restart");
  EXPECT_NE(admin.value("SELECT string_agg(pid::text, ',') " + ours), before);
  EXPECT_LE(std::stoi(admin.value("SELECT count(*) " + ours)), 2);
}

TEST_F(PostgresDatabase, AnUnreachableServerIsAStorageErrorWithoutThePassword) {
  try {
    backend::open_postgres("postgresql://talvona:hunter2@/nowhere?host=" + dir_.path().string());
    FAIL() << "connected to a folder without a server";
  } catch (const StorageError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
    EXPECT_NE(what.find("talvona:***@"), std::string::npos) << what;
  }
}

// Two server processes book one device's audio at once: the quota holds across both.
TEST_F(PostgresDatabase, TheAudioQuotaHoldsAcrossProcesses) {
  auto a = backend::open_postgres(url_);
  auto b = backend::open_postgres(url_);
  std::atomic<int> booked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto& s = t % 2 ? *a : *b;
      for (int i = 0; i < 10; ++i)
        if (s.book_audio(A, 1, 12, 1000)) ++booked;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(booked.load(), 12);
  EXPECT_FALSE(a->book_audio(A, 1, 12, 2000));
  EXPECT_TRUE(b->book_audio(A, 12, 12, 4601)) << "an hour later";
}

TEST(DatabaseUrl, PasswordsAreRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u:secret@db.example.org:5432/talvona", "postgresql://u:***@db.example.org:5432/talvona"},
      {"postgres://u:p@ss/w@rd@host/db", "postgres://u:***@host/db"},
      {"postgresql://u@host:5432/db", "postgresql://u@host:5432/db"},
      {"postgresql:///db?host=/run/pg&password=secret&sslmode=require",
       "postgresql:///db?host=/run/pg&password=***&sslmode=require"},
      {"postgresql://u:a@h/db?password=b", "postgresql://u:***@h/db?password=***"},
      {"postgresql://host/db", "postgresql://host/db"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(backend::redacted_url(url), shown) << url;
  EXPECT_TRUE(backend::is_postgres_url("postgres://h/db"));
  EXPECT_TRUE(backend::is_postgres_url("postgresql://h/db"));
  EXPECT_FALSE(backend::is_postgres_url("mysql://h/db"));
  EXPECT_FALSE(backend::is_postgres_url("/var/lib/talvona.db"));
}

}  // namespace
}  // namespace storage_test
