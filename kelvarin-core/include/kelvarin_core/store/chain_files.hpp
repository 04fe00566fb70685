#pragma once
// A node's chain in its data directory: rebuilt from the store with its checks, reconciled with
// "chain.json", exported and fingerprinted.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/store/node_store.hpp"

namespace kelvarin_core::store {

inline constexpr std::string_view CHAIN_FILE_NAME = "chain.json";

// Whole-chain verification by replay; the node passes kelvarin_core::core::verify_chain.
using ChainVerifier = std::function<Result<void>(const Json& chain)>;

struct NodeChain {
    NodeStore store;
    Json chain;
    // True when the chain is the store's own, as the node certified and stored it; false when
    // "chain.json" was imported.
    bool from_store = false;
};

// Rebuilds the chain document {genesis, blocks, state, total_supply[, origin]} from an open store
// connection and checks heights, linkage and the tip roots.
Result<Json> load_kv_conn(sqlite3* db);

// Set to "1", the node replaces its store with a changed "chain.json" even when that file's chain
// does not extend the stored one.
inline constexpr std::string_view FORCE_CHAIN_JSON_ENV = "ZAVELO_FORCE_CHAIN_JSON";

struct OpenOptions {
    // Import a changed "chain.json" that does not extend the stored chain (it still must verify).
    bool force_chain_json = false;
};

// The node's start-up: opens (or creates) the store, re-imports a changed "chain.json" of the same
// genesis once `verify` accepts it and its chain extends the stored one (or the operator forces
// it), and rewrites "chain.json" from the chain it returns.
Result<NodeChain> open_node_chain(const std::filesystem::path& dir, const ChainVerifier& verify,
                                  const OpenOptions& options = {});

// Loads a node's chain without writing anything, while the node may be appending.
Result<Json> load_chain_dir(const std::filesystem::path& dir);
Result<Json> load_chain_file(const std::filesystem::path& path);
// The store's tip, and its blocks from height `first` on, read without writing anything while the
// node may be appending; for readers that follow a chain without loading all of it again.
Result<Tip> load_tip_dir(const std::filesystem::path& dir);
Result<json::List> load_blocks_dir(const std::filesystem::path& dir, i128 first);

// Writes the directory's "chain.json" and returns its fingerprint.
Result<std::string> export_chain_json(const std::filesystem::path& dir, const Json& chain);
// Lowercase hex SHA3-256 of the directory's "chain.json", or none when it cannot be read.
std::optional<std::string> chain_json_fingerprint(const std::filesystem::path& dir);

}  // namespace kelvarin_core::store
