#include "server/schema.h"

#include "server/schema_postgres.h"
#include "server/schema_sqlite.h"
#include "server/storage.h"

namespace backend {

std::vector<std::string> schema_steps(std::string_view file) {
  constexpr std::string_view marker = "-- step ";
  std::vector<std::string> steps;
  bool in_step = false;
  std::size_t line_start = 0;
  while (line_start < file.size()) {
    auto end = file.find('\n', line_start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = file.substr(line_start, end - line_start);
    if (line.substr(0, marker.size()) == marker) {
      const std::string expected = std::to_string(steps.size() + 1);
      if (line.substr(marker.size()) != expected)
        throw StorageError("storage: schema step \"" + std::string(line) + "\" where step " + expected +
                           " was due");
      steps.emplace_back();
      in_step = true;
    } else if (in_step) {
      steps.back().append(line).push_back('\n');
    }
    line_start = end + 1;
  }
  if (steps.empty()) throw StorageError("storage: the schema file has no steps");
  return steps;
}

const std::vector<std::string>& sqlite_schema_steps() {
  static const std::vector<std::string> steps = schema_steps(SQLITE_SCHEMA);
  return steps;
}

const std::vector<std::string>& postgres_schema_steps() {
  static const std::vector<std::string> steps = schema_steps(POSTGRES_SCHEMA);
  return steps;
}

}  // namespace backend
