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

// Outcome of write_at_durably: `written` is false when the file was missing or not of the
// expected size, and then nothing was written; `size` is the file's size afterwards.
struct InPlaceWrite {
    bool written = false;
    uint64_t size = 0;
};
// Writes `bytes` at `offset` of the existing file `path` (never creating it) when the file is
// exactly `expected_size` bytes long, then makes them durable with fdatasync unless `sync` is
// false. For journals that grow at their end: one data sync instead of a whole-file replacement.
// A failure part-way may leave some of the bytes written; the caller's reader must cope.
Result<InPlaceWrite> write_at_durably(const std::filesystem::path& path, uint64_t expected_size, uint64_t offset,
                                      std::string_view bytes, bool sync);

// Appends `bytes` to `path` (created with mode 0644 when missing; emptied first when `truncate`)
// and syncs the data with fdatasync unless `sync` is false. Returns the file's new size.
Result<uint64_t> append_durably(const std::filesystem::path& path, std::string_view bytes, bool truncate, bool sync);

// All bytes of a file, or the errno of the failing call (a directory fails with EISDIR rather
// than reading as empty).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Reads a whole UTF-8 file and parses it as JSON.
Result<json::Json> read_json_file(const std::filesystem::path& path);

}  // namespace kelvarin_core::store
