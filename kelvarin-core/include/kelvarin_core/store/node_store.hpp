#pragma once
// One node's chain in SQLite: blocks, per-height state roots, the tip state split into rows, meta values.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <span>
#include <unordered_map>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarin_core::store {

using json::i128;
using json::Json;

inline constexpr std::string_view STORE_FILE_NAME = "chain.kv.sqlite3";

inline constexpr std::string_view META_FORMAT = "format";
inline constexpr std::string_view META_GENESIS = "genesis";
inline constexpr std::string_view META_ORIGIN = "origin";
inline constexpr std::string_view META_TOTAL_SUPPLY = "total_supply";
inline constexpr std::string_view META_TIP_HEIGHT = "tip_height";
inline constexpr std::string_view META_TIP_HASH = "tip_hash";
inline constexpr std::string_view META_CHAIN_JSON_SHA3 = "chain_json_sha3";
inline constexpr std::string_view STORE_FORMAT = "chain-store-v1";

inline constexpr std::string_view KIND_MAP = "map";
inline constexpr std::string_view KIND_SCALAR = "scalar";

struct Tip {
    i128 height = 0;
    std::optional<std::string> hash;
};

class NodeStore {
public:
    // Opens (creating when missing) the store file read-write with WAL, full sync and a busy timeout.
    static Result<NodeStore> open(const std::filesystem::path& path);

    NodeStore(NodeStore&& other) noexcept;
    NodeStore& operator=(NodeStore&& other) noexcept;
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    ~NodeStore();

    // Stores one block on top of the tip, writing only the state rows whose canonical text changed
    // between `prev_state` (what the store holds now) and `new_state`.
    Result<void> append_block(const Json& block, const Json& prev_state, const Json& new_state);
    // Stores consecutive blocks the same way in one transaction: all of them or none.
    struct BlockAppend {
        const Json& block;
        const Json& prev_state;
        const Json& new_state;
    };
    Result<void> append_blocks(std::span<const BlockAppend> blocks);
    // Replaces blocks, heights, state and chain meta values with the given chain document.
    Result<void> import_chain(const Json& chain);
    // Rewrites the three state tables; the error is SQLite's text alone (callers add their prefix).
    Result<void> write_state_full(const Json& state);

    Result<Tip> tip();
    // The stored blocks of heights first, first + 1, ... (at most `count`, fewer where the store
    // ends), parsed, in height order.
    Result<json::List> read_blocks(i128 first, size_t count);
    // The total length of the stored blocks' text for heights `first` to `last`.
    Result<uint64_t> blocks_bytes(i128 first, i128 last);
    Result<std::optional<Json>> meta_get(std::string_view key);
    Result<void> meta_set(std::string_view key, const Json& value);

    // Runs `body` (returning some Result) inside "BEGIN IMMEDIATE" ... "COMMIT"; a failing body is
    // rolled back and its error returned unchanged.
    template <class F>
    std::invoke_result_t<F&> in_transaction(F&& body) {
        if (auto began = begin_immediate(); !began) return std::unexpected(began.error());
        auto result = body();
        if (!result) {
            rollback_quietly();
            return result;
        }
        if (auto committed = commit(); !committed) return std::unexpected(committed.error());
        return result;
    }

    // The connection, for the loader; it stays owned by the store.
    sqlite3* connection() const { return db_; }

private:
    explicit NodeStore(sqlite3* db) : db_(db) {}

    // append_block's checks and writes inside a transaction the caller holds.
    Result<void> append_in_transaction(const Json& block, const Json& prev_state, const Json& new_state);
    Result<void> begin_immediate();
    Result<void> commit();
    void rollback_quietly();
    // A prepared statement kept for the life of the connection; the error is SQLite's text.
    std::expected<sqlite3_stmt*, std::string> statement(const char* sql);
    std::expected<void, std::string> write_state_diff(const Json& prev_state, const Json& new_state);
    std::expected<void, std::string> write_state_rows(const Json& state);
    void close();

    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace kelvarin_core::store
