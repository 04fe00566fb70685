#pragma once
// The validator's two signing journals on disk, written by growing rather than by replacement.
//
// locks.json stays one JSON object that any reader of the whole file accepts: a new entry is
// written over the closing brace (`,"h":{...}}`) and synced with one fdatasync. Keys then follow
// in the order they were voted, not in byte order, which no reader relies on. A crash while the
// entry is written can leave the file cut short; the loader then drops the unfinished tail
// (that vote was never answered) and writes the file back whole.
//
// bft.json keeps its whole-object form as a base. Each change after it is one line appended to
// bft.log beside it: {"put": {member: value}, "set": {map: {key: value}}, "del": {map: [keys]}},
// each assignment absolute, so replaying a line twice gives the same journal. Start-up replays
// the log onto the base, writes the merged journal back as bft.json and removes the log, so
// between runs the directory holds the old single-file form.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_node::node::journal_files {

using kelvarin_core::Result;
using kelvarin_core::json::Json;

inline constexpr std::string_view BFT_LOG_FILE = "bft.log";
// Past this many bytes of log the next change first rewrites the base.
inline constexpr uint64_t BFT_LOG_LIMIT = 4u << 20;

// A journal as loaded, with the size of its file (locks.json) or log (bft.log).
struct Loaded {
    Json journal;
    uint64_t bytes = 0;
};

// Reads locks.json with the strict reader; a file cut short inside its last entry is mended
// (see above). Any other failure gives the reader's text unchanged.
std::expected<Loaded, std::string> load_locks(const std::filesystem::path& file);

// Records `entry` under `key` in locks.json, whose `file_bytes` bytes hold `journal` without
// that entry (`journal` already has it); on success `file_bytes` is the new size. A file that is
// missing or not of that size is written whole from `journal`.
Result<void> append_lock(const std::filesystem::path& file, uint64_t& file_bytes, const Json& journal,
                         const std::string& key, const Json& entry);

// The journal that bft.json (or `fallback` when it is missing) and bft.log hold together, read
// without changing either; `had_log` when there was a log to replay.
struct BftFiles {
    Json journal;
    bool had_log = false;
};
std::expected<BftFiles, std::string> read_bft(const std::filesystem::path& dir, Json fallback);

// read_bft for start-up: when there was a log, the merged journal is written as bft.json and
// the log removed.
std::expected<Json, std::string> load_bft(const std::filesystem::path& dir, Json fallback);

// Makes `next` the journal on disk, where `current` is what the base and log hold now
// (`log_bytes` the log's size, updated). One appended line, synced unless `sync` is false (for
// changes whose loss is harmless, such as pruning settled heights).
Result<void> save_bft(const std::filesystem::path& dir, uint64_t& log_bytes, const Json& current, const Json& next,
                      bool sync);

}  // namespace kelvarin_node::node::journal_files
