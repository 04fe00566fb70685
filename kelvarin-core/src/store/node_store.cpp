/*
 * Keeps a chain in an SQLite database: blocks by height, the current state split into one row per
 * map entry or scalar, and meta rows for the genesis and the tip. A NodeStore owns its connection
 * and a cache of prepared statements that nearly every query goes through. A chain enters whole
 * through import_chain or grows through append_block and append_blocks, which check each block
 * against the stored tip and write only what changed in the state. Block, state and tip are
 * written in one transaction, so the tip rows describe the blocks beside them.
 */
#include "kelvarin_core/store/node_store.hpp"

#include <sqlite3.h>

#include <set>
#include <string>

#include "kelvarin_core/counters.hpp"
#include "store/file_util.hpp"
#include "store/sqlite_stmt.hpp"
#include "store/store_messages.hpp"

namespace kelvarin_core::store {

namespace {

using detail::MSG_CANNOT_OPEN_STORE;
using detail::sqlite_error;
using detail::Use;
using json::Object;

constexpr std::string_view MSG_PRAGMA_FAILED = "KV pragma failed: ";
constexpr std::string_view MSG_SCHEMA_FAILED = "KV schema failed: ";
constexpr std::string_view MSG_BEGIN_FAILED = "KV begin failed: ";
constexpr std::string_view MSG_COMMIT_FAILED = "KV commit failed: ";
constexpr std::string_view MSG_META_WRITE_FAILED = "KV meta write failed: ";
constexpr std::string_view MSG_APPEND_FAILED = "KV append failed: ";
constexpr std::string_view MSG_IMPORT_FAILED = "KV import failed: ";
constexpr std::string_view MSG_BLOCK_READ_FAILED = "KV block read failed: ";
constexpr std::string_view MSG_BLOCK_NOT_UTF8 = "KV block not UTF-8";
constexpr std::string_view MSG_APPEND_HEIGHT = "append height does not extend the stored tip";
constexpr std::string_view MSG_APPEND_PARENT = "append parent does not match the stored tip";

// In write-ahead-log mode readers can go on while a writer commits, and synchronous=FULL syncs the
// log at each commit. The timeout is in milliseconds and replaces the wait that open() set just
// before.
constexpr const char* PRAGMA_BATCH = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;";
// A block of 100 post-quantum transfers is about 300 pages of log, so the default checkpoint
// every 1000 pages would sync the log and the database (two more syncs) every third block;
// every commit is durable in the log either way.
constexpr const char* CHECKPOINT_PRAGMA = "PRAGMA wal_autocheckpoint=8000;";
// IF NOT EXISTS lets this run at every open without touching existing tables. state_fields records
// whether a field is a map or a scalar, which is the only trace an empty map leaves. heights
// repeats each block's state root, so that a load can compare it with the block.
constexpr const char* SCHEMA_BATCH =
    "\n"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS blocks (height INTEGER PRIMARY KEY, block BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS state_kv (field TEXT NOT NULL, key TEXT NOT NULL,\n"
    "                                     value BLOB NOT NULL, PRIMARY KEY(field, key));\n"
    "CREATE TABLE IF NOT EXISTS state_scalar (field TEXT PRIMARY KEY, value BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS state_fields (field TEXT PRIMARY KEY, kind TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS heights (height INTEGER PRIMARY KEY, state_root TEXT NOT NULL);\n";

// IMMEDIATE takes the write lock at the start, so the tip an append reads cannot be moved by
// another writer before the append commits.
constexpr const char* SQL_BEGIN = "BEGIN IMMEDIATE";
constexpr const char* SQL_COMMIT = "COMMIT";
constexpr const char* SQL_ROLLBACK = "ROLLBACK";
constexpr const char* SQL_META_SET =
    "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr const char* SQL_INSERT_BLOCK = "INSERT INTO blocks(height, block) VALUES (?1, ?2)";
constexpr const char* SQL_READ_BLOCKS = "SELECT block FROM blocks WHERE height >= ?1 ORDER BY height LIMIT ?2";
// SUM over no rows is NULL, which COALESCE turns into 0. Both ends are included: 3 to 5 covers
// three heights, and 5 to 4 covers none and gives 0.
constexpr const char* SQL_BLOCKS_BYTES =
    "SELECT COALESCE(SUM(LENGTH(block)), 0) FROM blocks WHERE height >= ?1 AND height <= ?2";
constexpr const char* SQL_INSERT_HEIGHT = "INSERT INTO heights(height, state_root) VALUES (?1, ?2)";
constexpr const char* SQL_DELETE_KV_FIELD = "DELETE FROM state_kv WHERE field=?1";
constexpr const char* SQL_DELETE_KV_ENTRY = "DELETE FROM state_kv WHERE field=?1 AND key=?2";
constexpr const char* SQL_DELETE_SCALAR = "DELETE FROM state_scalar WHERE field=?1";
constexpr const char* SQL_DELETE_FIELD = "DELETE FROM state_fields WHERE field=?1";
// A plain INSERT is enough where the field's rows were deleted first; a duplicate key would be an
// error. diff_map works on rows that may already exist and uses the upsert below.
constexpr const char* SQL_INSERT_KV = "INSERT INTO state_kv(field, key, value) VALUES (?1, ?2, ?3)";
constexpr const char* SQL_UPSERT_KV =
    "INSERT INTO state_kv(field, key, value) VALUES (?1, ?2, ?3) ON CONFLICT(field, key) DO UPDATE SET "
    "value=excluded.value";
constexpr const char* SQL_UPSERT_FIELD =
    "INSERT INTO state_fields(field, kind) VALUES (?1, ?2) ON CONFLICT(field) DO UPDATE SET kind=excluded.kind";
constexpr const char* SQL_UPSERT_SCALAR =
    "INSERT INTO state_scalar(field, value) VALUES (?1, ?2) ON CONFLICT(field) DO UPDATE SET value=excluded.value";
constexpr const char* SQL_INSERT_SCALAR = "INSERT INTO state_scalar(field, value) VALUES (?1, ?2)";
// state_fields is cleared by SQL_CLEAR_STATE later in the same import. The meta table is left
// alone: import_chain overwrites the keys it sets, and the recorded "chain.json" fingerprint stays
// until a caller sets it again.
constexpr const char* SQL_CLEAR_CHAIN =
    "DELETE FROM blocks; DELETE FROM state_kv; DELETE FROM state_scalar; DELETE FROM heights;";
constexpr const char* SQL_CLEAR_STATE = "DELETE FROM state_kv; DELETE FROM state_scalar; DELETE FROM state_fields;";

using SqlResult = std::expected<void, std::string>;

// The result refers either into v or to the static empty object, so it must not outlive v. A value
// that is not an object counts as having no fields.
const Object& object_or_empty(const Json& v) {
    static const Object empty;
    const Object* o = v.as_object();
    return o ? *o : empty;
}

// Equal canonical texts; structurally equal values always have them, so the texts are built only
// for values that differ in structure.
bool same_text(const Json& a, const Json& b) { return a == b || a.canonical() == b.canonical(); }

// The low 64 bits of a document's integer `height`, 0 without one.
int64_t stored_height(const Json& doc) {
    const Json* h = doc.get("height");
    const i128* v = h ? h->as_int() : nullptr;
    return v ? static_cast<int64_t>(static_cast<uint64_t>(*v)) : 0;
}

std::string string_member(const Json& doc, std::string_view key) {
    const Json* m = doc.get(key);
    const std::string* s = m ? m->as_str() : nullptr;
    return s ? *s : std::string();
}

std::unexpected<Reject> prefixed(std::string_view prefix, const std::string& text) {
    return std::unexpected(Reject(std::string(prefix) + text));
}

// sqlite3_exec runs the statements in turn and stops at the first that fails. Those before it stay
// in effect unless an enclosing transaction is rolled back.
SqlResult exec_batch(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(sqlite_error(db));
    return {};
}

}  // namespace

Result<NodeStore> NodeStore::open(const std::filesystem::path& path) {
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = detail::ensure_directory(parent); !made) return std::unexpected(made.error());
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The error text is read from
        // that handle, so it is copied before the close, and the close is still needed to free it.
        std::string text = sqlite_error(db);
        sqlite3_close(db);
        return prefixed(MSG_CANNOT_OPEN_STORE, text);
    }
    NodeStore store(db);  // closes the connection on any failure below
    // The pragma batch itself may need a lock (switching to or recovering the write-ahead log)
    // while a reader holds one, so the wait applies from the first statement on.
    sqlite3_busy_timeout(db, detail::BUSY_TIMEOUT_MS);
    if (auto r = exec_batch(db, PRAGMA_BATCH); !r) return prefixed(MSG_PRAGMA_FAILED, r.error());
    if (auto r = exec_batch(db, CHECKPOINT_PRAGMA); !r) return prefixed(MSG_PRAGMA_FAILED, r.error());
    if (auto r = exec_batch(db, SCHEMA_BATCH); !r) return prefixed(MSG_SCHEMA_FAILED, r.error());
    return store;
}

NodeStore::NodeStore(NodeStore&& other) noexcept : db_(other.db_), statements_(std::move(other.statements_)) {
    // Both objects would otherwise close the same connection. The map is cleared explicitly
    // because a moved-from container is only guaranteed to be valid, not empty, and leftover
    // entries would be finalized twice.
    other.db_ = nullptr;
    other.statements_.clear();
}

NodeStore& NodeStore::operator=(NodeStore&& other) noexcept {
    // Without this test a self-move would close the connection and lose the store.
    if (this != &other) {
        close();
        db_ = other.db_;
        statements_ = std::move(other.statements_);
        other.db_ = nullptr;
        other.statements_.clear();
    }
    return *this;
}

NodeStore::~NodeStore() { close(); }

void NodeStore::close() {
    // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while any are left and
    // the connection would stay open. Clearing the map and the pointer makes a second call do
    // nothing.
    for (auto& [sql, s] : statements_) sqlite3_finalize(s);
    statements_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

// Prepares each SQL text once and returns the cached statement after that. The pointer stays owned
// by the store until close(), so callers must not finalize it. Two requests for the same text
// share one statement, so a caller must be done stepping it before the same text is run again.
std::expected<sqlite3_stmt*, std::string> NodeStore::statement(const char* sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    auto prepared = detail::prepare(db_, sql, true);
    if (!prepared) return std::unexpected(prepared.error());
    // Ownership passes from the temporary holder to the cache; without release() the statement
    // would be finalized when this function returns.
    sqlite3_stmt* s = prepared->release();
    statements_.emplace(sql, s);
    return s;
}

Result<void> NodeStore::begin_immediate() {
    auto s = statement(SQL_BEGIN);
    if (!s) return prefixed(MSG_BEGIN_FAILED, s.error());
    if (auto r = Use(*s).run(); !r) return prefixed(MSG_BEGIN_FAILED, r.error());
    return {};
}

Result<void> NodeStore::commit() {
    auto s = statement(SQL_COMMIT);
    if (!s) {
        rollback_quietly();
        return prefixed(MSG_COMMIT_FAILED, s.error());
    }
    if (auto r = Use(*s).run(); !r) {
        // A failed COMMIT can leave the transaction open with the write lock held; end it so the
        // store stays writable and other writers are not shut out.
        rollback_quietly();
        return prefixed(MSG_COMMIT_FAILED, r.error());
    }
    // Counted only after a successful COMMIT, and once per transaction, however many blocks it
    // carried.
    counters::add_durable_syncs();
    return {};
}

// The outcome of the rollback is dropped, because commit() calls this while it already has an
// error of its own to return.
void NodeStore::rollback_quietly() {
    if (sqlite3_get_autocommit(db_)) return;  // nothing open (SQLite may have rolled back itself)
    if (auto s = statement(SQL_ROLLBACK)) {
        (void)Use(*s).run();
    } else {
        // If the cached statement cannot be prepared, the rollback is still tried directly, so the
        // write lock is not kept for want of a statement.
        sqlite3_exec(db_, SQL_ROLLBACK, nullptr, nullptr, nullptr);
    }
}

// An absent key is an empty optional, not an error. Inside an open transaction this also sees rows
// the transaction has written itself, which append_in_transaction relies on.
Result<std::optional<Json>> NodeStore::meta_get(std::string_view key) {
    auto s = statement(detail::SQL_META_GET);
    if (!s) return prefixed(detail::MSG_META_READ_FAILED, s.error());
    Use use(*s);
    use.text(1, key);
    int rc = use.step();
    if (rc == SQLITE_DONE) return std::optional<Json>();
    if (rc != SQLITE_ROW) return prefixed(detail::MSG_META_READ_FAILED, sqlite_error(db_));
    std::string_view bytes = use.column_bytes(0);
    if (!detail::is_utf8(bytes)) return err(detail::MSG_META_NOT_UTF8);
    auto parsed = Json::parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<Json>(std::move(*parsed));
}

Result<void> NodeStore::meta_set(std::string_view key, const Json& value) {
    auto s = statement(SQL_META_SET);
    if (!s) return prefixed(MSG_META_WRITE_FAILED, s.error());
    // Kept in a named local so that the bytes bound below live until run() has finished.
    std::string text = value.canonical();
    if (auto r = Use(*s).text(1, key).blob(2, text).run(); !r) return prefixed(MSG_META_WRITE_FAILED, r.error());
    return {};
}

// A missing or wrongly typed row is not an error; the matching Tip member simply keeps its initial
// value. The two values come from separate statements, so they are sure to belong together only
// inside a transaction or while nobody else writes.
Result<Tip> NodeStore::tip() {
    Tip tip;
    auto height = meta_get(META_TIP_HEIGHT);
    if (!height) return std::unexpected(height.error());
    if (*height && (*height)->is_int()) tip.height = *(*height)->as_int();
    auto hash = meta_get(META_TIP_HASH);
    if (!hash) return std::unexpected(hash.error());
    if (*hash && (*hash)->is_str()) tip.hash = *(*hash)->as_str();
    return tip;
}

// Returns at most count blocks in ascending height, starting at first. Near the tip the list is
// shorter, and past it the list is empty; neither is an error.
Result<json::List> NodeStore::read_blocks(i128 first, size_t count) {
    auto s = statement(SQL_READ_BLOCKS);
    if (!s) return prefixed(MSG_BLOCK_READ_FAILED, s.error());
    Use use(*s);
    use.int64(1, static_cast<int64_t>(first)).int64(2, static_cast<int64_t>(count));
    json::List out;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        std::string_view bytes = use.column_bytes(0);
        if (!detail::is_utf8(bytes)) return err(MSG_BLOCK_NOT_UTF8);
        auto parsed = Json::parse(bytes);
        if (!parsed) return std::unexpected(parsed.error());
        out.push_back(std::move(*parsed));
    }
    if (rc != SQLITE_DONE) return prefixed(MSG_BLOCK_READ_FAILED, sqlite_error(db_));
    return out;
}

Result<uint64_t> NodeStore::blocks_bytes(i128 first, i128 last) {
    auto s = statement(SQL_BLOCKS_BYTES);
    if (!s) return prefixed(MSG_BLOCK_READ_FAILED, s.error());
    Use use(*s);
    use.int64(1, static_cast<int64_t>(first)).int64(2, static_cast<int64_t>(last));
    // An aggregate query without GROUP BY yields exactly one row even when nothing matches, so any
    // other result is a failure.
    if (use.step() != SQLITE_ROW) return prefixed(MSG_BLOCK_READ_FAILED, sqlite_error(db_));
    return static_cast<uint64_t>(sqlite3_column_int64(*s, 0));
}

Result<void> NodeStore::append_block(const Json& block, const Json& prev_state, const Json& new_state) {
    return in_transaction([&]() { return append_in_transaction(block, prev_state, new_state); });
}

Result<void> NodeStore::append_blocks(std::span<const BlockAppend> blocks) {
    // One transaction, so one durable write for the whole run: all of it is stored or none.
    return in_transaction([&]() -> Result<void> {
        // Each block is checked against the tip its predecessor has just written in this
        // transaction. With a stored tip of 7, blocks 8 and 9 both pass; 8 followed by 10 stops at
        // the second with the height error.
        for (const auto& b : blocks)
            if (auto r = append_in_transaction(b.block, b.prev_state, b.new_state); !r) return r;
        return {};
    });
}

// Needs an open transaction, since it reads the tip and then writes several tables that must
// change together. prev_state must be the state the tables hold now: only differences between it
// and new_state are written, so a wrong one would leave stale rows behind.
Result<void> NodeStore::append_in_transaction(const Json& block, const Json& prev_state, const Json& new_state) {
    auto tip_now = tip();
    if (!tip_now) return std::unexpected(tip_now.error());
    const Json* height_member = block.get("height");
    // A missing or non-integer height becomes 0, which cannot follow a stored tip of 0 or more.
    i128 height = height_member && height_member->is_int() ? *height_member->as_int() : 0;
    if (height != tip_now->height + 1) return err(MSG_APPEND_HEIGHT);

    std::string expected_parent;
    // At height 0 only the genesis is stored, so the first block must name the genesis hash as its
    // parent. Later blocks are compared with the recorded tip hash.
    if (tip_now->height == 0) {
        auto genesis = meta_get(META_GENESIS);
        if (!genesis) return std::unexpected(genesis.error());
        if (*genesis) expected_parent = string_member(**genesis, "hash");
    } else {
        expected_parent = tip_now->hash.value_or("");
    }
    const Json* parent = block.get("parent_hash");
    if (!parent || !parent->is_str() || *parent->as_str() != expected_parent) return err(MSG_APPEND_PARENT);

    {
        const int64_t h = static_cast<int64_t>(static_cast<uint64_t>(height));
        const std::string block_text = block.canonical();
        const std::string state_root = string_member(block, "state_root");
        auto insert_block = statement(SQL_INSERT_BLOCK);
        if (!insert_block) return prefixed(MSG_APPEND_FAILED, insert_block.error());
        // Height is the primary key and this is a plain INSERT, so a second block at the same
        // height fails instead of replacing the first.
        if (auto r = Use(*insert_block).int64(1, h).blob(2, block_text).run(); !r)
            return prefixed(MSG_APPEND_FAILED, r.error());
        auto insert_height = statement(SQL_INSERT_HEIGHT);
        if (!insert_height) return prefixed(MSG_APPEND_FAILED, insert_height.error());
        if (auto r = Use(*insert_height).int64(1, h).text(2, state_root).run(); !r)
            return prefixed(MSG_APPEND_FAILED, r.error());
        if (auto r = write_state_diff(prev_state, new_state); !r) return prefixed(MSG_APPEND_FAILED, r.error());
        // The tip rows are what the next append checks against, so they move only after the block,
        // its root and the state have been written.
        if (auto r = meta_set(META_TIP_HEIGHT, Json(height)); !r) return r;
        return meta_set(META_TIP_HASH, Json(string_member(block, "hash")));
    }
}

// Brings the state tables from prev_state to new_state field by field, writing only what differs.
// A field is either removed, stored as a map, or stored as a scalar, and it may switch between the
// last two. The first failing statement ends the walk, and undoing the earlier ones is left to the
// surrounding transaction.
std::expected<void, std::string> NodeStore::write_state_diff(const Json& prev_state, const Json& new_state) {
    const Object& prev = object_or_empty(prev_state);
    const Object& next = object_or_empty(new_state);

    // Runs one of the cached statements with the given text/blob parameters.
    auto run = [&](const char* sql, std::string_view a, std::string_view b = {}, std::string_view c = {},
                   int params = 1) -> SqlResult {
        auto s = statement(sql);
        if (!s) return std::unexpected(s.error());
        Use use(*s);
        use.text(1, a);
        if (params >= 2) use.text(2, b);
        if (params >= 3) use.blob(3, c);
        return use.run();
    };
    auto upsert_kind = [&](const std::string& field, std::string_view kind) {
        return run(SQL_UPSERT_FIELD, field, kind, {}, 2);
    };
    auto write_scalar = [&](const std::string& field, const Json& value) -> SqlResult {
        // The field may have been a map before; its old entries must go, or a load would find map
        // rows for a field of scalar kind.
        if (auto r = run(SQL_DELETE_KV_FIELD, field); !r) return r;
        if (auto r = upsert_kind(field, KIND_SCALAR); !r) return r;
        auto s = statement(SQL_UPSERT_SCALAR);
        if (!s) return std::unexpected(s.error());
        std::string text = value.canonical();
        return Use(*s).text(1, field).blob(2, text).run();
    };
    // Used when the field was absent or a scalar before. The scalar row is removed, and clearing
    // the map rows as well means the plain inserts below start from nothing.
    auto write_new_map = [&](const std::string& field, const Object& entries) -> SqlResult {
        if (auto r = run(SQL_DELETE_SCALAR, field); !r) return r;
        if (auto r = run(SQL_DELETE_KV_FIELD, field); !r) return r;
        if (auto r = upsert_kind(field, KIND_MAP); !r) return r;
        for (const auto& [key, value] : entries) {
            std::string text = value.canonical();
            if (auto r = run(SQL_INSERT_KV, field, key, text, 3); !r) return r;
        }
        return {};
    };
    // Worked example: from {a:1, b:2} to {b:3, c:4}. Key a sorts before b, so its row is deleted;
    // b is on both sides with different values, so it is updated; the old side is then used up, so
    // c is added. An entry equal on both sides causes no write.
    auto diff_map = [&](const std::string& field, const Object& p, const Object& n) -> SqlResult {
        if (auto r = upsert_kind(field, KIND_MAP); !r) return r;
        auto pi = p.begin();
        auto ni = n.begin();
        // One merge walk over both key orders; each key pair is compared once.
        while (pi != p.end() || ni != n.end()) {
            // A side that has run out counts as larger, so the other is drained. The walk relies
            // on both objects iterating in ascending key order; otherwise a key present on both
            // sides could be taken for a removal and an addition.
            const int order = pi == p.end() ? 1 : ni == n.end() ? -1 : pi->first.compare(ni->first);
            if (order < 0) {  // removed entry
                if (auto r = run(SQL_DELETE_KV_ENTRY, field, pi->first, {}, 2); !r) return r;
                ++pi;
                continue;
            }
            // The order test must come first: when it is positive, pi may be at the end and must
            // not be dereferenced.
            if (order > 0 || !same_text(pi->second, ni->second)) {  // added or changed entry
                std::string text = ni->second.canonical();
                if (auto r = run(SQL_UPSERT_KV, field, ni->first, text, 3); !r) return r;
            }
            // On an added entry only the new side advances, because the old key still has to be
            // compared with the next new one.
            if (order == 0) ++pi;
            ++ni;
        }
        return {};
    };

    // The union of both key sets visits each field once, whether it was added, kept or removed.
    // The views point into prev and next, which outlive this set.
    std::set<std::string_view> fields;
    for (const auto& [k, v] : prev) fields.insert(k);
    for (const auto& [k, v] : next) fields.insert(k);
    for (std::string_view name : fields) {
        const std::string field(name);
        auto pi = prev.find(name);
        auto ni = next.find(name);
        const Json* p = pi == prev.end() ? nullptr : &pi->second;
        const Json* n = ni == next.end() ? nullptr : &ni->second;
        // Starts out as success, so a scalar that has not changed passes through without running a
        // statement.
        SqlResult r;
        // The field exists only in the old state. Its rows are removed from all three tables, so
        // nothing here depends on which kind it was.
        if (!n) {
            r = run(SQL_DELETE_KV_FIELD, field);
            if (r) r = run(SQL_DELETE_SCALAR, field);
            if (r) r = run(SQL_DELETE_FIELD, field);
        } else if (const Object* n_obj = n->as_object()) {
            const Object* p_obj = p ? p->as_object() : nullptr;
            // Entries can be compared only if the field was an object before too; otherwise the
            // map is written from scratch.
            r = p_obj ? diff_map(field, *p_obj, *n_obj) : write_new_map(field, *n_obj);
        } else if (!p || !same_text(*p, *n)) {
            // Everything that is not an object lands here, so a list is stored whole in one row
            // and rewritten whole when any element changes.
            r = write_scalar(field, *n);
        }
        if (!r) return r;
    }
    return {};
}

// Replaces the entire state instead of comparing: it empties the three state tables and inserts
// every field again. Because they start empty, plain inserts are enough for the values. A state
// that is not an object leaves the tables empty and still succeeds.
std::expected<void, std::string> NodeStore::write_state_rows(const Json& state) {
    if (auto r = exec_batch(db_, SQL_CLEAR_STATE); !r) return r;
    const Object* fields = state.as_object();
    if (!fields) return {};
    auto field_kind = statement(SQL_UPSERT_FIELD);
    auto insert_kv = statement(SQL_INSERT_KV);
    auto insert_scalar = statement(SQL_INSERT_SCALAR);
    if (!field_kind) return std::unexpected(field_kind.error());
    if (!insert_kv) return std::unexpected(insert_kv.error());
    if (!insert_scalar) return std::unexpected(insert_scalar.error());
    for (const auto& [field, value] : *fields) {
        if (const Object* entries = value.as_object()) {
            // The kind is written before the entries and even when there are none, so read_state
            // can restore an empty map.
            if (auto r = Use(*field_kind).text(1, field).text(2, KIND_MAP).run(); !r) return r;
            for (const auto& [key, entry] : *entries) {
                std::string text = entry.canonical();
                if (auto r = Use(*insert_kv).text(1, field).text(2, key).blob(3, text).run(); !r) return r;
            }
        } else {
            if (auto r = Use(*field_kind).text(1, field).text(2, KIND_SCALAR).run(); !r) return r;
            std::string text = value.canonical();
            if (auto r = Use(*insert_scalar).text(1, field).blob(2, text).run(); !r) return r;
        }
    }
    return {};
}

// Opens no transaction itself. Unless the caller holds one, each statement commits on its own, and
// a failure midway leaves the state partly rewritten.
Result<void> NodeStore::write_state_full(const Json& state) {
    if (auto r = write_state_rows(state); !r) return err(r.error());
    return {};
}

// Replaces the stored chain with the given document in one transaction. It does not check heights,
// parent links or state roots; open_node_chain runs the verifier before replacing an existing
// store, and check_blocks tests the rows on load.
Result<void> NodeStore::import_chain(const Json& chain) {
    return in_transaction([&]() -> Result<void> {
        if (auto r = exec_batch(db_, SQL_CLEAR_CHAIN); !r) return prefixed(MSG_IMPORT_FAILED, r.error());
        // Members that are absent are still written, as a default Json, so a value from the
        // previously stored chain cannot survive the import.
        auto member_or_null = [&](std::string_view key) {
            const Json* m = chain.get(key);
            return m ? *m : Json();
        };
        if (auto r = meta_set(META_FORMAT, Json(STORE_FORMAT)); !r) return r;
        if (auto r = meta_set(META_GENESIS, member_or_null("genesis")); !r) return r;
        if (auto r = meta_set(META_ORIGIN, member_or_null("origin")); !r) return r;
        if (auto r = meta_set(META_TOTAL_SUPPLY, member_or_null("total_supply")); !r) return r;

        static const json::List no_blocks;
        const Json* blocks_member = chain.get("blocks");
        const json::List& blocks = blocks_member && blocks_member->is_list() ? *blocks_member->as_list() : no_blocks;
        auto insert_block = statement(SQL_INSERT_BLOCK);
        if (!insert_block) return prefixed(MSG_IMPORT_FAILED, insert_block.error());
        auto insert_height = statement(SQL_INSERT_HEIGHT);
        if (!insert_height) return prefixed(MSG_IMPORT_FAILED, insert_height.error());
        for (const Json& block : blocks) {
            // The row's key comes from the block's own height, not its place in the list, so two
            // blocks with the same height fail on the primary key and end the import.
            const int64_t h = stored_height(block);
            const std::string text = block.canonical();
            const std::string root = string_member(block, "state_root");
            if (auto r = Use(*insert_block).int64(1, h).blob(2, text).run(); !r)
                return prefixed(MSG_IMPORT_FAILED, r.error());
            if (auto r = Use(*insert_height).int64(1, h).text(2, root).run(); !r)
                return prefixed(MSG_IMPORT_FAILED, r.error());
        }

        const Json* state = chain.get("state");
        if (auto r = write_state_rows(state ? *state : Json::object()); !r) return prefixed(MSG_IMPORT_FAILED, r.error());

        // The block count equals the last height when heights run 1, 2, 3 without gaps, which
        // check_blocks demands on load. A chain with no blocks gets 0.
        if (auto r = meta_set(META_TIP_HEIGHT, Json(static_cast<i128>(blocks.size()))); !r) return r;
        std::string tip_hash;
        if (!blocks.empty() && blocks.back().get("hash") && blocks.back().get("hash")->is_str()) {
            tip_hash = *blocks.back().get("hash")->as_str();
        } else if (const Json* genesis = chain.get("genesis")) {
            // With only a genesis the tip hash is the genesis hash, the same value the first
            // append expects as its parent.
            tip_hash = string_member(*genesis, "hash");
        }
        return meta_set(META_TIP_HASH, Json(tip_hash));
    });
}

}  // namespace kelvarin_core::store
