// Storage in a PostgreSQL database that several server processes (and the admin commands) share.
//
// Each Storage keeps a small pool of connections, opened as calls need them; a call takes one for
// its statements and gives it back. Every statement is prepared on each connection once. State
// that must hold across processes is the database's: a token is taken by one DELETE, a fetch marks
// read what one snapshot returned, the quota bookings of a device queue behind an advisory lock.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <utility>
#include <vector>

#include "server/schema.h"
#include "server/storage.h"

namespace backend {

namespace {

// The first key of the two-key advisory locks that queue one device's quota bookings.
constexpr int QUOTA_LOCK_CLASS = 0x7461;

struct Statement {
  const char* name;
  const char* sql;
};

// clang-format off
constexpr Statement STATEMENTS[] = {
    {"touch", "INSERT INTO devices (id, first_seen, last_seen) VALUES ($1, $2, $2) "
              "ON CONFLICT (id) DO UPDATE SET last_seen = excluded.last_seen"},
    {"ensure_device", "INSERT INTO devices (id, first_seen, last_seen) VALUES ($1, $2, 0) ON CONFLICT (id) DO NOTHING"},
    {"has_device", "SELECT 1 FROM devices WHERE id = $1"},
    {"unread", "SELECT count(*) FROM messages WHERE device = $1 AND sender = 'admin' AND NOT read"},
    {"thread", "SELECT sender, body, time FROM messages WHERE device = $1 ORDER BY time, id"},
    // One statement has one snapshot: the replies it marks read are exactly those it returns, also
    // when another process commits a reply meanwhile.
    {"thread_mark", "WITH marked AS (UPDATE messages SET read = TRUE "
                    "WHERE device = $1 AND sender = 'admin' AND NOT read RETURNING id) "
                    "SELECT sender, body, time FROM messages WHERE device = $1 ORDER BY time, id"},
    {"insert_message", "INSERT INTO messages (device, sender, body, time) VALUES ($1, $2, $3, $4) RETURNING id"},
    {"answer", "UPDATE messages SET read = TRUE WHERE device = $1 AND sender = 'user' AND NOT read AND id < $2"},
    {"threads", "SELECT m.device, count(*) FILTER (WHERE m.sender = 'user' AND NOT m.read), count(*), "
                "max(m.time), d.last_seen FROM messages m JOIN devices d ON d.id = m.device "
                "GROUP BY m.device, d.last_seen "
                "ORDER BY count(*) FILTER (WHERE m.sender = 'user' AND NOT m.read) > 0 DESC, "
                "max(m.time) DESC, max(m.id) DESC"},
    {"get_release", "SELECT version, zip, dmg, notes, linux, sha256 FROM release WHERE id = 1"},
    {"set_release", "INSERT INTO release (id, version, zip, dmg, notes, linux, sha256) "
                    "VALUES (1, $1, $2, $3, $4, $5, $6) ON CONFLICT (id) DO UPDATE SET version = excluded.version, "
                    "zip = excluded.zip, dmg = excluded.dmg, notes = excluded.notes, linux = excluded.linux, "
                    "sha256 = excluded.sha256"},
    {"add_token", "INSERT INTO realtime_tokens (digest, device, expires) VALUES ($1, $2, $3)"},
    // Of two processes deleting the same row, the second waits for the first and then finds none.
    {"take_token", "DELETE FROM realtime_tokens WHERE digest = $1 AND expires > $2 RETURNING device"},
    // Rows another process is deleting are left to it, so that two clean-ups never wait for each other.
    {"drop_expired", "DELETE FROM realtime_tokens WHERE digest IN "
                     "(SELECT digest FROM realtime_tokens WHERE expires <= $1 FOR UPDATE SKIP LOCKED)"},
    {"quota_lock", "SELECT pg_advisory_xact_lock($1, hashtext($2))"},
    {"quota_drop", "DELETE FROM audio_usage WHERE device = $1 AND time <= $2"},
    {"quota_used", "SELECT coalesce(sum(secs), 0) FROM audio_usage WHERE device = $1"},
    {"quota_book", "INSERT INTO audio_usage (device, time, secs) VALUES ($1, $2, $3)"},
};
// clang-format on

// Up to `size` connections, opened when a call finds none idle; a caller waits while all are out.
class Pool {
 public:
  using Connection = std::unique_ptr<pqxx::connection>;

  Pool(std::string url, unsigned size) : url_(std::move(url)), size_(std::max(1u, size)) {}

  // A connection for one call: back to the pool when the lease ends, unless discarded.
  class Lease {
   public:
    Lease(Pool& pool, Connection c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() {
      if (c_) pool_.give_back(std::move(c_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    pqxx::connection& operator*() const { return *c_; }
    // The connection is broken: it is closed, and so are the idle ones, which have most likely
    // lost their server too (a restart, a network failure); the next call opens a new one.
    void discard() { pool_.drop(std::move(c_)); }

   private:
    Pool& pool_;
    Connection c_;
  };

  Lease take() {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(c));
    }
    ++open_;
    lock.unlock();
    try {
      return Lease(*this, connect());
    } catch (...) {
      lock.lock();
      --open_;
      free_.notify_one();
      throw;
    }
  }

 private:
  // A new connection, statements prepared, counted by the caller.
  Connection connect() {
    Connection c;
    try {
      c = std::make_unique<pqxx::connection>(url_);
    } catch (const std::exception& e) {
      // libpq's message names the host and the user, never the password; the URL may hold one.
      throw StorageError("storage: cannot connect to " + redacted_url(url_) + ": " + e.what());
    }
    // Prepared now rather than on first use: a statement the server rejects fails the open.
    try {
      for (const auto& s : STATEMENTS) {
        c->prepare(s.name, s.sql);
        c->prepare_now(s.name);
      }
    } catch (const std::exception& e) {
      throw StorageError(std::string("storage: prepare statements: ") + e.what());
    }
    return c;
  }

  void give_back(Connection c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
    free_.notify_one();
  }
  void drop(Connection c) {
    std::vector<Connection> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      open_ -= static_cast<unsigned>(idle.size()) + 1;
      free_.notify_all();
    }
    // Closed outside the lock: closing may wait for the network.
    c.reset();
  }

  const std::string url_;
  const unsigned size_;
  std::mutex mu_;
  std::condition_variable free_;
  std::vector<Connection> idle_;
  unsigned open_ = 0;  // idle and taken
};

pqxx::binarystring bytes(const std::string& s) {
  return pqxx::binarystring(s.data(), s.size());
}

std::vector<Message> messages_of(const pqxx::result& r) {
  std::vector<Message> out;
  out.reserve(r.size());
  for (const auto& row : r)
    out.push_back({row[0].as<std::string>(), pqxx::binarystring(row[1]).str(), row[2].as<std::int64_t>()});
  return out;
}

// Runs the missing steps of server/schema/postgres.sql in one transaction, under the advisory lock
// (released with the transaction): a second process waits and then finds the work done.
void migrate(pqxx::connection& c) {
  const auto& steps = postgres_schema_steps();
  pqxx::work tx(c, "migrate");
  tx.exec("SELECT pg_advisory_xact_lock(" + std::to_string(POSTGRES_MIGRATION_LOCK) + ")");
  tx.exec("CREATE TABLE IF NOT EXISTS talvona_schema (version INTEGER NOT NULL)");
  const auto r = tx.exec("SELECT version FROM talvona_schema");
  if (r.size() > 1) throw StorageError("storage: talvona_schema holds more than one version");
  const long version = r.empty() ? 0 : r[0][0].as<long>();
  if (version < 0 || version > static_cast<long>(steps.size()))
    throw StorageError("storage: schema version " + std::to_string(version) +
                       " is not one this program knows (up to " + std::to_string(steps.size()) + ")");
  if (version == static_cast<long>(steps.size())) return;  // rolled back: nothing was changed
  for (auto v = static_cast<std::size_t>(version); v < steps.size(); ++v) tx.exec(steps[v]);
  const std::string now = std::to_string(steps.size());
  tx.exec(r.empty() ? "INSERT INTO talvona_schema (version) VALUES (" + now + ")"
                    : "UPDATE talvona_schema SET version = " + now);
  tx.commit();
}

class PostgresStorage final : public Storage {
 public:
  PostgresStorage(const std::string& url, unsigned connections) : pool_(url, connections) {
    // Migrated before the pool prepares statements on the tables.
    try {
      pqxx::connection c(url);
      migrate(c);
    } catch (const StorageError&) {
      throw;
    } catch (const pqxx::broken_connection& e) {
      throw StorageError("storage: cannot connect to " + redacted_url(url) + ": " + e.what());
    } catch (const std::exception& e) {
      throw StorageError(std::string("storage: migrate schema: ") + e.what());
    }
    // The pool's first connection, opened (and its statements prepared) before the first call.
    pool_.take();
  }

  void touch_device(const std::string& device, std::int64_t now) override {
    run("touch device", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      tx.exec_prepared("touch", device, now);
    });
  }

  std::int64_t unread_replies(const std::string& device) override {
    return run("count unread replies", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      return tx.exec_prepared1("unread", device)[0].as<std::int64_t>();
    });
  }

  std::vector<Message> thread(const std::string& device, bool mark_read) override {
    return run("read thread", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      return messages_of(tx.exec_prepared(mark_read ? "thread_mark" : "thread", device));
    });
  }

  void append_message(const std::string& device, const std::string& sender, const std::string& body,
                      std::int64_t now) override {
    run("append message", [&](pqxx::connection& c) {
      pqxx::work tx(c);
      tx.exec_prepared("ensure_device", device, now);
      const auto id =
          tx.exec_prepared1("insert_message", device, sender, bytes(body), now)[0].as<std::int64_t>();
      if (sender == "admin") tx.exec_prepared("answer", device, id);
      tx.commit();
    });
  }

  std::vector<ThreadSummary> threads() override {
    return run("list threads", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      std::vector<ThreadSummary> out;
      for (const auto& row : tx.exec_prepared("threads")) {
        out.push_back({row[0].as<std::string>(), row[1].as<std::int64_t>(), row[2].as<std::int64_t>(),
                       row[3].as<std::int64_t>(), row[4].as<std::int64_t>()});
      }
      return out;
    });
  }

  std::optional<Release> release() override {
    return run("read release", [&](pqxx::connection& c) -> std::optional<Release> {
      pqxx::nontransaction tx(c);
      const auto r = tx.exec_prepared("get_release");
      if (r.empty()) return std::nullopt;
      const auto& row = r[0];
      return Release{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                     row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<std::string>()};
    });
  }

  void set_release(const Release& r) override {
    run("set release", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      tx.exec_prepared("set_release", r.version, r.zip, r.dmg, r.notes, r.linux_url, r.sha256);
    });
  }

  bool has_device(const std::string& device) override {
    return run("look up device", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      return !tx.exec_prepared("has_device", device).empty();
    });
  }

  void add_token(const std::string& digest, const std::string& device, std::int64_t expires) override {
    run("add token", [&](pqxx::connection& c) {
      pqxx::nontransaction tx(c);
      tx.exec_prepared("add_token", digest, device, expires);
    });
  }

  std::optional<std::string> take_token(const std::string& digest, std::int64_t now) override {
    return run("take token", [&](pqxx::connection& c) -> std::optional<std::string> {
      pqxx::nontransaction tx(c);
      const auto r = tx.exec_prepared("take_token", digest, now);
      tx.exec_prepared("drop_expired", now);
      if (r.empty()) return std::nullopt;
      return r[0][0].as<std::string>();
    });
  }

  bool book_audio(const std::string& device, double secs, double limit, std::int64_t now) override {
    return run("book audio", [&](pqxx::connection& c) {
      pqxx::work tx(c);
      tx.exec_prepared("quota_lock", QUOTA_LOCK_CLASS, device);
      tx.exec_prepared("quota_drop", device, now - 3600);
      const double used = tx.exec_prepared1("quota_used", device)[0].as<double>();
      const bool booked = used + secs <= limit;
      if (booked) tx.exec_prepared("quota_book", device, now, secs);
      tx.commit();
      return booked;
    });
  }

 private:
  // Runs `f` on a pooled connection. A connection found broken is replaced and `f` runs once more:
  // a statement on a broken connection has not committed (a commit whose outcome is unknown is
  // pqxx::in_doubt_error, which is not tried again).
  template <class F>
  auto run(const char* what, F&& f) -> decltype(f(std::declval<pqxx::connection&>())) {
    for (int attempt = 1;; ++attempt) {
      auto lease = pool_.take();
      try {
        return f(*lease);
      } catch (const pqxx::in_doubt_error& e) {
        lease.discard();
        throw StorageError(std::string("storage: ") + what + ": " + e.what());
      } catch (const pqxx::broken_connection& e) {
        lease.discard();
        if (attempt == 1) continue;
        throw StorageError(std::string("storage: ") + what + ": " + e.what());
      } catch (const std::exception& e) {
        // A server that ends the session (a restart, an operator) answers the next statement
        // with an error before the connection reads as closed.
        if (!(*lease).is_open()) {
          lease.discard();
          if (attempt == 1) continue;
        }
        throw StorageError(std::string("storage: ") + what + ": " + e.what());
      }
    }
  }

  Pool pool_;
};

}  // namespace

std::unique_ptr<Storage> open_postgres(const std::string& url, unsigned connections) {
  return std::make_unique<PostgresStorage>(url, connections);
}

}  // namespace backend
