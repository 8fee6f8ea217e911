// The schema files of the storage engines (server/schema/*.sql, embedded at build time), split into
// their migration steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace backend {

// The steps of a schema file: step N is the text between the line "-- step N" and the next step
// line (or the end). The text before the first step line is the file's comment. Throws StorageError
// when the steps are not numbered 1, 2, 3... in order, so that a mistake in the file stops the
// server before it touches a database.
std::vector<std::string> schema_steps(std::string_view file);

// The PostgreSQL advisory lock the migration runs under: one number of our own ("talvona" in
// ASCII), so that two processes starting together on an old database migrate it once.
inline constexpr std::int64_t POSTGRES_MIGRATION_LOCK = 0x74616c766f6e61;

// The steps of the engines' schema files.
const std::vector<std::string>& sqlite_schema_steps();
const std::vector<std::string>& postgres_schema_steps();

}  // namespace backend
