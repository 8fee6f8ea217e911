// Storage in one SQLite file.
//
// One connection per Storage object, guarded by one mutex: the back end's few writes a minute do not
// need a pool, and serialising here keeps every prepared statement on the thread that holds the
// lock. Other processes (the admin commands) open their own connection; WAL mode lets them read
// while the server writes, and `busy_timeout` makes a writer wait for the other instead of failing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "server/schema.h"
#include "server/storage.h"

namespace backend {

namespace {

// How long a writer waits for the other process's transaction before giving up.
constexpr int BUSY_TIMEOUT_MS = 5000;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw StorageError("storage: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One use of a prepared statement; resets it on the way out, also when a step threw.
class Query {
 public:
  Query(sqlite3* db, const Stmt& stmt, const char* what) : db_(db), s_(stmt.get()), what_(what) {}
  ~Query() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int i, const std::string& text) {
    check(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Query& bind(int i, std::int64_t n) {
    check(sqlite3_bind_int64(s_, i, n));
    return *this;
  }
  // True while there is a row to read.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, what_);
  }
  void run() {
    while (step()) {
    }
  }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, what_);
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  const char* what_;
};

void exec(sqlite3* db, const char* sql, const char* what) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw StorageError(std::string("storage: ") + what + ": " + text);
  }
}

// Missing folders are made private: the file holds every device's support messages.
void make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      throw StorageError("storage: cannot create " + at.string() + ": " + std::strerror(errno));
  }
}

// SQLite would create the file with the umask's mode; we make it first, private. Its -wal and
// -shm files take the database file's mode.
void make_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw StorageError("storage: cannot create " + file.string() + ": " + std::strerror(errno));
  }
}

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(const std::filesystem::path& file) {
    make_folders(file.parent_path());
    make_file(file);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) fail(raw, "cannot open " + file.string());
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_timeout(db_.get(), BUSY_TIMEOUT_MS);
    set_wal();
    // NORMAL is safe in WAL mode: a power loss may drop the last commits, never corrupt the file.
    exec(db_.get(), "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;", "settings");
    migrate();

    touch_ = prepare(
        "INSERT INTO devices (id, first_seen, last_seen) VALUES (?1, ?2, ?2) "
        "ON CONFLICT (id) DO UPDATE SET last_seen = excluded.last_seen");
    ensure_device_ = prepare(
        "INSERT INTO devices (id, first_seen, last_seen) VALUES (?1, ?2, 0) ON CONFLICT (id) DO NOTHING");
    has_device_ = prepare("SELECT 1 FROM devices WHERE id = ?1");
    unread_ = prepare("SELECT count(*) FROM messages WHERE device = ?1 AND sender = 'admin' AND read = 0");
    thread_ = prepare("SELECT sender, body, time FROM messages WHERE device = ?1 ORDER BY time, id");
    mark_read_ = prepare("UPDATE messages SET read = 1 WHERE device = ?1 AND sender = 'admin' AND read = 0");
    insert_message_ =
        prepare("INSERT INTO messages (device, sender, body, time) VALUES (?1, ?2, ?3, ?4) RETURNING id");
    answer_ = prepare(
        "UPDATE messages SET read = 1 WHERE device = ?1 AND sender = 'user' AND read = 0 AND id < ?2");
    threads_ = prepare(
        "SELECT m.device, sum(m.sender = 'user' AND m.read = 0), count(*), max(m.time), d.last_seen "
        "FROM messages m JOIN devices d ON d.id = m.device GROUP BY m.device "
        "ORDER BY sum(m.sender = 'user' AND m.read = 0) > 0 DESC, max(m.time) DESC, max(m.id) DESC");
    get_release_ = prepare("SELECT version, zip, dmg, notes, linux, sha256 FROM release WHERE id = 1");
    set_release_ = prepare(
        "INSERT INTO release (id, version, zip, dmg, notes, linux, sha256) "
        "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET version = excluded.version, "
        "zip = excluded.zip, dmg = excluded.dmg, notes = excluded.notes, linux = excluded.linux, "
        "sha256 = excluded.sha256");
    // IMMEDIATE takes the write lock at the start (waiting for it as `busy_timeout` allows): a
    // read transaction that later turns into a write would fail at once if the other process wrote
    // in between.
    add_token_ = prepare("INSERT INTO realtime_tokens (digest, device, expires) VALUES (?1, ?2, ?3)");
    drop_expired_ = prepare("DELETE FROM realtime_tokens WHERE expires <= ?1");
    take_token_ = prepare("DELETE FROM realtime_tokens WHERE digest = ?1 AND expires > ?2 RETURNING device");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    rollback_ = prepare("ROLLBACK");
  }

  void touch_device(const std::string& device, std::int64_t now) override {
    std::lock_guard lock(mu_);
    Query(db(), touch_, "touch device").bind(1, device).bind(2, now).run();
  }

  std::int64_t unread_replies(const std::string& device) override {
    std::lock_guard lock(mu_);
    Query q(db(), unread_, "count unread replies");
    q.bind(1, device);
    return q.step() ? q.integer(0) : 0;
  }

  std::vector<Message> thread(const std::string& device, bool mark_read) override {
    std::lock_guard lock(mu_);
    if (!mark_read) return read_thread(device);
    Transaction tx(*this);
    auto messages = read_thread(device);
    Query(db(), mark_read_, "mark replies read").bind(1, device).run();
    tx.commit();
    return messages;
  }

  void append_message(const std::string& device, const std::string& sender, const std::string& body,
                      std::int64_t now) override {
    std::lock_guard lock(mu_);
    Transaction tx(*this);
    Query(db(), ensure_device_, "register device").bind(1, device).bind(2, now).run();
    std::int64_t id = 0;
    {
      Query q(db(), insert_message_, "append message");
      q.bind(1, device).bind(2, sender).bind(3, body).bind(4, now);
      if (q.step()) id = q.integer(0);
      q.run();
    }
    if (sender == "admin") Query(db(), answer_, "mark answered").bind(1, device).bind(2, id).run();
    tx.commit();
  }

  std::vector<ThreadSummary> threads() override {
    std::lock_guard lock(mu_);
    std::vector<ThreadSummary> out;
    Query q(db(), threads_, "list threads");
    while (q.step()) {
      out.push_back({q.text(0), q.integer(1), q.integer(2), q.integer(3), q.integer(4)});
    }
    return out;
  }

  std::optional<Release> release() override {
    std::lock_guard lock(mu_);
    Query q(db(), get_release_, "read release");
    if (!q.step()) return std::nullopt;
    return Release{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)};
  }

  void set_release(const Release& r) override {
    std::lock_guard lock(mu_);
    Query(db(), set_release_, "set release")
        .bind(1, r.version)
        .bind(2, r.zip)
        .bind(3, r.dmg)
        .bind(4, r.notes)
        .bind(5, r.linux_url)
        .bind(6, r.sha256)
        .run();
  }

  bool has_device(const std::string& device) override {
    std::lock_guard lock(mu_);
    Query q(db(), has_device_, "look up device");
    q.bind(1, device);
    return q.step();
  }

  void add_token(const std::string& digest, const std::string& device, std::int64_t expires) override {
    std::lock_guard lock(mu_);
    Query(db(), add_token_, "add token").bind(1, digest).bind(2, device).bind(3, expires).run();
  }

  std::optional<std::string> take_token(const std::string& digest, std::int64_t now) override {
    std::lock_guard lock(mu_);
    Transaction tx(*this);
    std::optional<std::string> device;
    {
      Query q(db(), take_token_, "take token");
      q.bind(1, digest).bind(2, now);
      if (q.step()) device = q.text(0);
      q.run();
    }
    Query(db(), drop_expired_, "drop expired tokens").bind(1, now).run();
    tx.commit();
    return device;
  }

  // The quota stays in this process's memory: a SQLite file serves one server process (several
  // processes on one port take PostgreSQL), and the admin commands book no audio.
  bool book_audio(const std::string& device, double secs, double limit, std::int64_t now) override {
    std::lock_guard lock(quota_mu_);
    auto& list = booked_[device];
    std::erase_if(list, [&](const auto& entry) { return entry.first <= now - 3600; });
    double used = 0;
    for (const auto& entry : list) used += entry.second;
    if (used + secs > limit) return false;
    list.emplace_back(now, secs);
    return true;
  }

 private:
  // Rolls back unless committed; called with `mu_` held.
  class Transaction {
   public:
    explicit Transaction(SqliteStorage& s) : s_(s) { Query(s_.db(), s_.begin_, "begin").run(); }
    ~Transaction() {
      if (done_) return;
      // A failed statement may already have ended the transaction; the rollback's error is moot.
      sqlite3_step(s_.rollback_.get());
      sqlite3_reset(s_.rollback_.get());
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
      Query(s_.db(), s_.commit_, "commit").run();
      done_ = true;
    }

   private:
    SqliteStorage& s_;
    bool done_ = false;
  };

  sqlite3* db() const { return db_.get(); }

  Stmt prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      fail(db(), "prepare");
    return Stmt(s);
  }

  void set_wal() {
    auto stmt = prepare("PRAGMA journal_mode = WAL");
    Query q(db(), stmt, "set WAL mode");
    if (!q.step() || q.text(0) != "wal") throw StorageError("storage: the file cannot be put in WAL mode");
  }

  void migrate() {
    // The write lock first: two processes opening an old file at once migrate it once.
    exec(db(), "BEGIN IMMEDIATE", "begin migration");
    try {
      std::int64_t version = 0;
      {
        auto stmt = prepare("PRAGMA user_version");
        Query q(db(), stmt, "read schema version");
        if (q.step()) version = q.integer(0);
      }
      // The steps of server/schema/sqlite.sql: step i + 1 takes a file from `user_version` i to i + 1.
      const auto& steps = sqlite_schema_steps();
      if (version < 0 || version > static_cast<std::int64_t>(steps.size()))
        throw StorageError("storage: schema version " + std::to_string(version) +
                           " is not one this program knows (up to " + std::to_string(steps.size()) + ")");
      for (auto v = static_cast<std::size_t>(version); v < steps.size(); ++v) {
        exec(db(), steps[v].c_str(), "migrate schema");
        // PRAGMA takes no parameters; the number is ours.
        exec(db(), ("PRAGMA user_version = " + std::to_string(v + 1)).c_str(), "set schema version");
      }
      exec(db(), "COMMIT", "commit migration");
    } catch (...) {
      sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<Message> read_thread(const std::string& device) {
    std::vector<Message> out;
    Query q(db(), thread_, "read thread");
    q.bind(1, device);
    while (q.step()) out.push_back({q.text(0), q.text(1), q.integer(2)});
    return out;
  }

  std::mutex quota_mu_;
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> booked_;  // device → (time, secs)
  std::mutex mu_;
  Db db_;  // before the statements, so that they are finalised first
  Stmt touch_, ensure_device_, has_device_, unread_, thread_, mark_read_, insert_message_, answer_, threads_,
      get_release_, set_release_, add_token_, drop_expired_, take_token_, begin_, commit_, rollback_;
};

}  // namespace

std::unique_ptr<Storage> open_sqlite(const std::filesystem::path& file) {
  return std::make_unique<SqliteStorage>(file);
}

}  // namespace backend
