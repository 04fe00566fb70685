#pragma once
// Whole-file reads, atomic replacement of a file, and fresh random seeds for the bridge programs.
#include <string>

#include "kelvarin_bridge_tools/hex.hpp"

namespace kelvarin_bridge_tools::files {

template <class T>
using TextResult = std::expected<T, std::string>;

// The file's bytes, or the system's error text alone.
TextResult<std::string> read_file(const std::string& path);
// Writes `<path>.tmp`, flushes it, renames it over the path and syncs the directory, so readers
// see the old file or the new one, never a torn one. False (and the old file kept) when the write
// or the rename fails.
bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// 32 bytes of /dev/urandom, or the system's error text.
TextResult<Key> random_seed();

}  // namespace kelvarin_bridge_tools::files
