// What the back end keeps: devices, their support threads and the release on offer.
//
// One interface, so that the embedded SQLite file and a shared database can stand behind the same
// handlers. Every method may block (disk, database) and is called from the blocking pool, never
// from a network thread. Implementations are safe to call from several threads at once, and other
// processes (the admin commands) may use the same data while the server runs. Failures throw
// StorageError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

struct StorageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The form of a device identity the back end keeps devices under: 32 lower-case hex digits, as the
// program derives it.
inline bool is_device_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One support message. `time` is seconds since the epoch (UTC).
struct Message {
  std::string sender;  // "user" or "admin"
  std::string body;
  std::int64_t time = 0;
};

// One device's thread as the makers' overview lists it.
struct ThreadSummary {
  std::string device;            // the full identity
  std::int64_t unread_user = 0;  // user messages no reply has answered yet
  std::int64_t messages = 0;     // all messages of the thread
  std::int64_t last_time = 0;    // time of the newest message (0: none)
  std::int64_t last_seen = 0;    // the device's last status call (0: never)
};

// What the version call offers. Empty members are left out of the reply.
struct Release {
  std::string version;
  std::string zip;
  std::string dmg;
  std::string notes;
  std::string linux_url;  // reply member "linux"
  std::string sha256;     // hex digest of the archive
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Registers the device, or moves its last-seen time to `now`.
  virtual void touch_device(const std::string& device, std::int64_t now) = 0;
  // The makers' replies to this device that it has not fetched yet.
  virtual std::int64_t unread_replies(const std::string& device) = 0;
  // The device's thread, oldest first. With `mark_read`, the makers' replies in it count as read
  // from now on (in the same transaction, so a reply arriving meanwhile stays unread).
  virtual std::vector<Message> thread(const std::string& device, bool mark_read) = 0;
  // Appends one message; a makers' reply ("admin") also answers the user's earlier messages.
  virtual void append_message(const std::string& device, const std::string& sender, const std::string& body,
                              std::int64_t now) = 0;
  // Every device that has a thread: those with unanswered user messages first, then the newest.
  virtual std::vector<ThreadSummary> threads() = 0;
  // The release set by the admin command, if any.
  virtual std::optional<Release> release() = 0;
  virtual void set_release(const Release& release) = 0;
  // Whether the device has made a status call or has a thread.
  virtual bool has_device(const std::string& device) = 0;

  // Single-use realtime tokens. `digest` is the token's SHA-256 in hex (the token itself is never
  // stored); the token is bound to `device` and valid until `expires` (seconds since the epoch).
  virtual void add_token(const std::string& digest, const std::string& device, std::int64_t expires) = 0;
  // Consumes a token: the device it was issued to when it exists and `now` is before its expiry,
  // nothing otherwise. A token is handed out at most once, also between processes sharing the data;
  // expired tokens are dropped on the way.
  virtual std::optional<std::string> take_token(const std::string& digest, std::int64_t now) = 0;

  // The hourly transcription quota: books `secs` of audio for the device at `now` when what it has
  // booked within the last hour (bookings after now - 3600) plus `secs` stays within `limit`, and
  // answers whether it did. Shared by every process of a shared database.
  virtual bool book_audio(const std::string& device, double secs, double limit, std::int64_t now) = 0;
};

// The embedded default: one SQLite file (created with its folder when missing, WAL mode, schema
// migrated on open).
std::unique_ptr<Storage> open_sqlite(const std::filesystem::path& file);

// A PostgreSQL database shared by several server processes, given as a libpq URL
// (postgresql://user:password@host:port/database?param=value, or postgres://...). Each Storage
// keeps a pool of up to `connections` connections, opened as needed; a connection found broken is
// dropped and the call is tried once more on a new one. The schema is migrated on open.
std::unique_ptr<Storage> open_postgres(const std::string& url, unsigned connections = 4);

// Whether `database` names a PostgreSQL database (a postgresql:// or postgres:// URL).
bool is_postgres_url(std::string_view database);

// The URL fit for a log or an error message: the password (in the user part or a `password`
// parameter) replaced by "***".
std::string redacted_url(std::string_view url);

// The store a server or an admin command uses: the PostgreSQL database when `database` is a
// PostgreSQL URL, else the SQLite file talvona.db in `data`.
std::unique_ptr<Storage> open_storage(const std::string& database, const std::filesystem::path& data);

}  // namespace backend
