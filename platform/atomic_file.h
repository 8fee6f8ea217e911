// Whole-file replacement that survives a crash at any point: a reader, or the next start after a
// kill, sees either the old file or the new one, complete, and never a half-written temporary file.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Writes `data` to a temporary file beside `path` (created with `mode`), flushes it to disk, renames
// it over `path` and flushes the folder. Throws std::system_error and leaves `path` untouched when
// any step fails. Temporary files that an earlier writer left behind when it was killed are removed
// first.
void replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Removes the temporary files of `path` whose writing process no longer runs (a crash or a kill
// between creating and renaming one). Never throws.
void remove_stale_temporaries(const std::filesystem::path& path) noexcept;

}  // namespace platform
