// Reading a whole JSON file.
#include <cstring>

#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "store/file_util.hpp"
#include "store/sqlite_stmt.hpp"

namespace kelvarin_core::store {

namespace {

// Loads a JSON document from a path in three steps, reading the bytes, checking that they are
// UTF-8 and parsing them, each run only if the one before succeeded.
constexpr std::string_view MSG_CANNOT_READ = "cannot read ";
constexpr std::string_view TEXT_NOT_UTF8 = "stream did not contain valid UTF-8";

}  // namespace

Result<json::Json> read_json_file(const std::filesystem::path& path) {
    // Adds the path to read and encoding errors; a parse error is returned as Json::parse made it.
    auto failure = [&](std::string_view why) {
        return std::unexpected(Reject(std::string(MSG_CANNOT_READ) + path.string() + ": " + std::string(why)));
    };
    auto text = read_whole_file(path);
    if (!text) return failure(std::strerror(text.error()));
    if (!detail::is_utf8(*text)) return failure(TEXT_NOT_UTF8);
    return json::Json::parse(*text);
}

Result<json::Json> load_chain_file(const std::filesystem::path& path) { return read_json_file(path); }

}  // namespace kelvarin_core::store
