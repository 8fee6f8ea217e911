// Which store a process uses, and how a database's address is shown.
#include "server/storage.h"

#include <algorithm>

namespace backend {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_postgres_url(std::string_view database) {
  return starts_with(database, "postgresql://") || starts_with(database, "postgres://");
}

std::string redacted_url(std::string_view url) {
  std::string out(url);
  const auto scheme = out.find("://");
  const auto query = out.find('?');
  // The user part ends at the last '@' before the query: a password may hold a raw '@' or '/'.
  const auto at = out.rfind('@', query == std::string::npos ? std::string::npos : query);
  std::size_t query_from = query;
  if (scheme != std::string::npos && at != std::string::npos && at > scheme &&
      (query == std::string::npos || at < query)) {
    const auto colon = out.find(':', scheme + 3);
    if (colon < at) {
      out.replace(colon + 1, at - colon - 1, "***");
      query_from = out.find('?', colon + 4);
    }
  }
  if (query_from == std::string::npos) return out;
  // Parameters: key=value pairs after '?', joined by '&'.
  for (std::size_t p = query_from + 1; p < out.size();) {
    auto end = out.find('&', p);
    if (end == std::string::npos) end = out.size();
    if (starts_with(std::string_view(out).substr(p, end - p), "password=")) {
      const auto value = p + 9;
      out.replace(value, end - value, "***");
      end = value + 3;
    }
    p = end + 1;
  }
  return out;
}

std::unique_ptr<Storage> open_storage(const std::string& database, const std::filesystem::path& data) {
  if (is_postgres_url(database)) return open_postgres(database);
  if (!database.empty())
    throw StorageError("storage: " + redacted_url(database) + " is no postgresql:// or postgres:// URL");
  return open_sqlite(data / "talvona.db");
}

}  // namespace backend
