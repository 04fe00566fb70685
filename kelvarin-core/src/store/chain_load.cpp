// Rebuilding a chain document from the store's rows, with the checks that refuse a broken store.
#include <sqlite3.h>

#include <map>

#include "kelvarin_core/store/chain_files.hpp"
#include "store/sqlite_stmt.hpp"
#include "store/store_messages.hpp"

namespace kelvarin_core::store {

namespace {

using detail::sqlite_error;
using detail::Use;
using json::List;
using json::Object;

// Turns the rows of an SQLite chain store back into one JSON chain document. load_kv_conn drives
// the work on a connection its caller owns: it opens a read snapshot, reads the meta values, then
// the blocks, then the state rows, and assembles the result. When there are blocks, check_blocks
// must accept them together with the rebuilt state before anything is returned. The first failure
// at any step ends the load with an error, so a partly read chain is not handed out.
constexpr std::string_view MSG_STORE_EMPTY = "chain store is empty";
constexpr std::string_view MSG_META_PARSE_FAILED = "KV meta parse failed: ";
constexpr std::string_view MSG_BLOCKS_READ_FAILED = "KV blocks read failed: ";
constexpr std::string_view MSG_BLOCK_NOT_UTF8 = "KV block not UTF-8";
constexpr std::string_view MSG_BLOCK_PARSE_FAILED = "KV block parse failed: ";
constexpr std::string_view MSG_STATE_READ_FAILED = "KV state read failed: ";
constexpr std::string_view MSG_STATE_NOT_UTF8 = "KV state not UTF-8";
constexpr std::string_view MSG_SCALAR_ROW_KIND = "scalar state row without scalar field kind";
constexpr std::string_view MSG_MAP_ROWS_KIND = "map state rows without map field kind";
constexpr std::string_view MSG_SCALAR_MISSING = "scalar field kind without a stored value";
constexpr std::string_view MSG_HEIGHTS = "non-sequential block heights in store";
constexpr std::string_view MSG_LINKAGE = "block parent linkage broken in store";
constexpr std::string_view MSG_TIP_ROOT_TABLE = "stored tip state root mismatch (block table)";
constexpr std::string_view MSG_TIP_ROOT_STATE = "reconstructed state does not match tip state root";

constexpr const char* SQL_BLOCKS = "SELECT block FROM blocks ORDER BY height";
constexpr const char* SQL_FIELD_KINDS = "SELECT field, kind FROM state_fields";
constexpr const char* SQL_SCALARS = "SELECT field, value FROM state_scalar";
constexpr const char* SQL_MAP_ROWS = "SELECT field, key, value FROM state_kv";
constexpr const char* SQL_HEIGHT_ROOT = "SELECT state_root FROM heights WHERE height=?1";

// Returns std::unexpected rather than a Result, so the same helper can be used in functions whose
// Results hold different value types.
std::unexpected<Reject> prefixed(std::string_view prefix, const std::string& text) {
    return std::unexpected(Reject(std::string(prefix) + text));
}

// There are three outcomes: an error when the read or parse fails, an empty optional when the key
// has no row, and the parsed value otherwise. Callers have to test the Result first and the
// optional second.
Result<std::optional<Json>> read_meta(sqlite3* db, std::string_view key) {
    auto s = detail::prepare(db, detail::SQL_META_GET, false);
    if (!s) return prefixed(detail::MSG_META_READ_FAILED, s.error());
    Use use(s->get());
    use.text(1, key);
    int rc = use.step();
    if (rc == SQLITE_DONE) return std::optional<Json>();
    if (rc != SQLITE_ROW) return prefixed(detail::MSG_META_READ_FAILED, sqlite_error(db));
    std::string_view bytes = use.column_bytes(0);
    if (!detail::is_utf8(bytes)) return err(detail::MSG_META_NOT_UTF8);
    auto parsed = Json::parse(bytes);
    if (!parsed) return prefixed(MSG_META_PARSE_FAILED, parsed.error().message);
    return std::optional<Json>(std::move(*parsed));
}

Result<List> read_blocks(sqlite3* db) {
    auto s = detail::prepare(db, SQL_BLOCKS, false);
    if (!s) return prefixed(MSG_BLOCKS_READ_FAILED, s.error());
    Use use(s->get());
    List blocks;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        std::string_view bytes = use.column_bytes(0);
        if (!detail::is_utf8(bytes)) return err(MSG_BLOCK_NOT_UTF8);
        auto parsed = Json::parse(bytes);
        if (!parsed) return prefixed(MSG_BLOCK_PARSE_FAILED, parsed.error().message);
        blocks.push_back(std::move(*parsed));
    }
    // The loop also ends when a step fails. Without this test a read that broke off after some
    // rows would pass for a shorter chain.
    if (rc != SQLITE_DONE) return prefixed(MSG_BLOCKS_READ_FAILED, sqlite_error(db));
    return blocks;
}

Result<Json> parse_state_value(std::string_view bytes) {
    if (!detail::is_utf8(bytes)) return err(MSG_STATE_NOT_UTF8);
    return Json::parse(bytes);
}

Result<Object> read_state(sqlite3* db) {
    auto read_failed = [&](const std::string& text) { return prefixed(MSG_STATE_READ_FAILED, text); };

    // std::less<> lets kind_is look up a string_view without building a std::string for each row.
    std::map<std::string, std::string, std::less<>> kinds;
    {
        auto s = detail::prepare(db, SQL_FIELD_KINDS, false);
        if (!s) return read_failed(s.error());
        Use use(s->get());
        int rc;
        while ((rc = use.step()) == SQLITE_ROW) kinds[std::string(use.column_bytes(0))] = use.column_bytes(1);
        if (rc != SQLITE_DONE) return read_failed(sqlite_error(db));
    }
    // A field with no row in state_fields matches neither kind, so its scalar or map rows are
    // refused as well.
    auto kind_is = [&](std::string_view field, std::string_view kind) {
        auto it = kinds.find(field);
        return it != kinds.end() && it->second == kind;
    };

    Object state;
    {
        auto s = detail::prepare(db, SQL_SCALARS, false);
        if (!s) return read_failed(s.error());
        Use use(s->get());
        int rc;
        while ((rc = use.step()) == SQLITE_ROW) {
            std::string field(use.column_bytes(0));
            if (!kind_is(field, KIND_SCALAR)) return err(MSG_SCALAR_ROW_KIND);
            auto value = parse_state_value(use.column_bytes(1));
            if (!value) return std::unexpected(value.error());
            state[field] = std::move(*value);
        }
        if (rc != SQLITE_DONE) return read_failed(sqlite_error(db));
    }
    {
        // Entries are gathered per field, so the query needs no ORDER BY and the rows of one field
        // may arrive scattered among those of others.
        std::map<std::string, Object, std::less<>> groups;
        auto s = detail::prepare(db, SQL_MAP_ROWS, false);
        if (!s) return read_failed(s.error());
        Use use(s->get());
        int rc;
        while ((rc = use.step()) == SQLITE_ROW) {
            auto value = parse_state_value(use.column_bytes(2));
            if (!value) return std::unexpected(value.error());
            groups[std::string(use.column_bytes(0))][std::string(use.column_bytes(1))] = std::move(*value);
        }
        if (rc != SQLITE_DONE) return read_failed(sqlite_error(db));
        // The kind is checked once per field after all rows are read, not once per row.
        for (auto& [field, entries] : groups) {
            if (!kind_is(field, KIND_MAP)) return err(MSG_MAP_ROWS_KIND);
            state[field] = Json(std::move(entries));
        }
    }
    // Covers fields that have a kind but no value rows. An empty map is stored that way, so it
    // comes back as an empty object; dropping it would change the state's digest. A scalar always
    // has a value row, so its absence is an error.
    for (const auto& [field, kind] : kinds) {
        if (state.contains(field)) continue;
        if (kind == KIND_MAP) state[field] = Json::object();
        else if (kind == KIND_SCALAR) return err(MSG_SCALAR_MISSING);
    }
    return state;
}

std::string hash_of(const Json& doc) {
    const Json* h = doc.get("hash");
    return h && h->is_str() ? *h->as_str() : std::string();
}

// Needs at least one block, because it calls blocks.back(); load_kv_conn skips it for a chain that
// holds only a genesis. The checks run from cheap to costly: heights and parent links, then the
// stored root, then a digest of the whole state.
Result<void> check_blocks(sqlite3* db, const Json& genesis, const List& blocks, const Json& state) {
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Json* height = blocks[i].get("height");
        // Heights start at 1 and have no gaps. With blocks 1, 2 and 4, the third has i = 2 and
        // must say 3, so the 4 is refused. The height tested is the one inside the block document,
        // not the table's column.
        if (!height || !height->is_int() || *height->as_int() != static_cast<i128>(i) + 1) return err(MSG_HEIGHTS);
        // The first block links to the genesis hash, each later one to the hash of the block
        // before it.
        const std::string expected_parent = i == 0 ? hash_of(genesis) : hash_of(blocks[i - 1]);
        const Json* parent = blocks[i].get("parent_hash");
        if (!parent || !parent->is_str() || *parent->as_str() != expected_parent) return err(MSG_LINKAGE);
    }
    const Json& last = blocks.back();
    const Json* root_member = last.get("state_root");
    const std::string tip_root = root_member && root_member->is_str() ? *root_member->as_str() : std::string();
    const Json* height = last.get("height");
    // The loop above has shown that this height equals the number of blocks, so narrowing it to 64
    // bits loses nothing.
    const int64_t tip_height =
        height && height->is_int() ? static_cast<int64_t>(static_cast<uint64_t>(*height->as_int())) : 0;

    auto s = detail::prepare(db, SQL_HEIGHT_ROOT, false);
    if (!s) return err(MSG_TIP_ROOT_TABLE);
    Use use(s->get());
    use.int64(1, tip_height);
    // A missing row counts as a mismatch, just like a row with another root.
    if (use.step() != SQLITE_ROW || use.column_bytes(0) != tip_root) return err(MSG_TIP_ROOT_TABLE);
    // The state tables are compared with the root the tip block itself carries, which catches rows
    // that were lost or altered apart from the blocks.
    if (json::digest(state) != tip_root) return err(MSG_TIP_ROOT_STATE);
    return {};
}

}  // namespace

namespace {

// Holds one read transaction for a load, unless the caller already runs one.
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite3* db) : db_(db) {
        // Autocommit is off while a transaction is open, and SQLite does not nest BEGIN. owned_
        // becomes true only if this BEGIN succeeded, so the destructor leaves a caller's
        // transaction alone.
        if (sqlite3_get_autocommit(db_)) owned_ = sqlite3_exec(db_, detail::SQL_BEGIN_READ, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadSnapshot() {
        if (owned_) sqlite3_exec(db_, detail::SQL_END_READ, nullptr, nullptr, nullptr);
    }
    // A copy would end the same transaction a second time.
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite3* db_;
    bool owned_ = false;
};

}  // namespace

Result<Json> load_kv_conn(sqlite3* db) {
    // Blocks, state rows and the tip's root are read apart; without one snapshot a writer that
    // appends between the reads makes a sound store look corrupt.
    ReadSnapshot snapshot(db);
    auto genesis = read_meta(db, META_GENESIS);
    if (!genesis) return std::unexpected(genesis.error());
    auto total_supply = read_meta(db, META_TOTAL_SUPPLY);
    if (!total_supply) return std::unexpected(total_supply.error());
    auto origin = read_meta(db, META_ORIGIN);
    if (!origin) return std::unexpected(origin.error());
    // Without a genesis there is no chain to build. This test also makes the later **genesis
    // valid, since the optional is known to hold a value from here on.
    if (!*genesis) return err(MSG_STORE_EMPTY);

    auto blocks = read_blocks(db);
    if (!blocks) return std::unexpected(blocks.error());
    auto state = read_state(db);
    if (!state) return std::unexpected(state.error());
    Json state_doc(std::move(*state));
    if (!blocks->empty()) {
        // Must come before the moves below, which empty the genesis, the blocks and the state.
        if (auto checked = check_blocks(db, **genesis, *blocks, state_doc); !checked) return std::unexpected(checked.error());
    }

    Object chain;
    chain["genesis"] = std::move(**genesis);
    chain["blocks"] = Json(std::move(*blocks));
    chain["state"] = std::move(state_doc);
    chain["total_supply"] = *total_supply ? std::move(**total_supply) : Json();
    // import_chain writes an origin row even for a chain without one. Leaving out a null here
    // keeps such a chain free of an "origin" member after a round trip.
    if (*origin && !(*origin)->is_null()) chain["origin"] = std::move(**origin);
    return Json(std::move(chain));
}

}  // namespace kelvarin_core::store
