#pragma once
// Whole-file writes that readers see complete or not at all, and the whole-file readers.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::store {

// Temporary files are "." + this prefix + pid + "-" + counter, next to the target.
inline constexpr std::string_view TEMP_FILE_PREFIX = "kelvarin-write-";
inline constexpr int TEMP_FILE_ATTEMPTS = 101;

// Writes `bytes` to a fresh temporary file (mode 0600 when `private_file`, else 0644, from the
// moment it is created), syncs it, renames it over `path` and syncs the directory.
Result<void> save_bytes_atomic(const std::filesystem::path& path, std::string_view bytes, bool private_file);
// The canonical text of `value`, written with save_bytes_atomic.
Result<void> save_json_atomic(const std::filesystem::path& path, const json::Json& value, bool private_file);

// All bytes of a file, or the errno of the failing call (a directory fails with EISDIR rather
// than reading as empty).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Reads a whole UTF-8 file and parses it as JSON.
Result<json::Json> read_json_file(const std::filesystem::path& path);

}  // namespace kelvarin_core::store
