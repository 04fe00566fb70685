// Writing "chain.json" and fingerprinting it.
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "store/file_util.hpp"

namespace kelvarin_core::store {

namespace {

// Saves a chain document through save_json_atomic, reads the saved file back, and returns the
// SHA3-256 hex digest of its bytes.
constexpr std::string_view MSG_NO_FINGERPRINT = "chain.json fingerprint unavailable after export";

}  // namespace

std::optional<std::string> chain_json_fingerprint(const std::filesystem::path& dir) {
    auto bytes = read_whole_file(dir / CHAIN_FILE_NAME);
    if (!bytes) return std::nullopt;
    return json::sha3_256_hex(*bytes);
}

Result<std::string> export_chain_json(const std::filesystem::path& dir, const Json& chain) {
    if (auto saved = save_json_atomic(dir / CHAIN_FILE_NAME, chain, false); !saved) return std::unexpected(saved.error());
    // Hashing the file on disk rather than the document in memory gives the same digest a later
    // chain_json_fingerprint call computes while the bytes stay unchanged.
    auto fingerprint = chain_json_fingerprint(dir);
    if (!fingerprint) return err(MSG_NO_FINGERPRINT);
    return *fingerprint;
}

}  // namespace kelvarin_core::store
