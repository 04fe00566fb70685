// Opening a node's chain: reconciling the store with "chain.json", for the node and for readers.
#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

#include "kelvarin_core/store/atomic_file.hpp"
#include "kelvarin_core/store/chain_files.hpp"
#include "store/sqlite_stmt.hpp"
#include "store/store_messages.hpp"

namespace kelvarin_core::store {

namespace {

constexpr std::string_view MSG_OTHER_GENESIS =
    "chain.json belongs to a different genesis; refusing to re-import over the KV store.";
constexpr std::string_view MSG_NOT_VERIFIED =
    "chain.json failed verification; refusing to re-import over the KV store: ";
constexpr std::string_view MSG_NO_TIP = "chain store has no tip";
constexpr std::string_view MSG_BLOCKS_FROM_FAILED = "KV blocks read failed: ";
constexpr const char* SQL_TIP = "SELECT key, value FROM meta WHERE key IN ('tip_height', 'tip_hash')";
constexpr const char* SQL_BLOCKS_FROM = "SELECT block FROM blocks WHERE height >= ?1 ORDER BY height";
using List = json::List;

// A changed "chain.json" that would drop or rewrite stored blocks.
std::string not_extending(size_t file_height, size_t stored_height) {
    return "chain.json (height " + std::to_string(file_height) + ") does not extend the stored chain (height " +
           std::to_string(stored_height) + "); refusing to start (set " + std::string(FORCE_CHAIN_JSON_ENV) +
           "=1 to replace the store with it)";
}

const List& blocks_of(const Json& chain) {
    static const List none;
    const Json* b = chain.get("blocks");
    return b && b->is_list() ? *b->as_list() : none;
}

// SQLite's companion files of a store in write-ahead-log mode.
constexpr std::string_view WAL_SUFFIX = "-wal";
constexpr std::string_view SHM_SUFFIX = "-shm";

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using ReadOnlyConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

bool metadata_readable(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<ReadOnlyConnection, std::string> open_read_only(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    ReadOnlyConnection conn(db);
    if (rc != SQLITE_OK) return std::unexpected(detail::sqlite_error(db));
    // While the node opens or closes the store, SQLite holds the log's index exclusively for a
    // moment; a reader waits for it as the node's own connection does, instead of failing.
    sqlite3_busy_timeout(db, detail::BUSY_TIMEOUT_MS);
    return conn;
}

// The recorded fingerprint as a reader sees it; any failure means none.
std::optional<std::string> recorded_fingerprint_read_only(const std::filesystem::path& store_path) {
    auto conn = open_read_only(store_path);
    if (!conn) return std::nullopt;
    auto s = detail::prepare(conn->get(), detail::SQL_META_GET, false);
    if (!s) return std::nullopt;
    detail::Use use(s->get());
    use.text(1, META_CHAIN_JSON_SHA3);
    if (use.step() != SQLITE_ROW) return std::nullopt;
    std::string_view bytes = use.column_bytes(0);
    if (!detail::is_utf8(bytes)) return std::nullopt;
    auto parsed = Json::parse(bytes);
    if (!parsed || !parsed->is_str()) return std::nullopt;
    return *parsed->as_str();
}

std::optional<std::string> genesis_hash_of(const Json* genesis) {
    const Json* hash = genesis ? genesis->get("hash") : nullptr;
    if (!hash || !hash->is_str()) return std::nullopt;
    return *hash->as_str();
}

// Rewrites "chain.json" from the chain the node runs with and records its fingerprint.
Result<NodeChain> finish(const std::filesystem::path& dir, NodeStore store, Json chain) {
    auto fingerprint = export_chain_json(dir, chain);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    if (auto r = store.meta_set(META_CHAIN_JSON_SHA3, Json(*fingerprint)); !r) return std::unexpected(r.error());
    return NodeChain{std::move(store), std::move(chain)};
}

// First start: the store is built from "chain.json". A store that could not be filled is removed
// again, so that a corrected "chain.json" is imported on the next start instead of an empty store
// being refused forever.
Result<NodeChain> create_from_file(const std::filesystem::path& dir, const std::filesystem::path& store_path) {
    auto chain = read_json_file(dir / CHAIN_FILE_NAME);
    if (!chain) return std::unexpected(chain.error());
    auto remove_new_store = [&] {
        std::error_code ec;
        for (std::string_view suffix : {std::string_view(), WAL_SUFFIX, SHM_SUFFIX}) {
            std::filesystem::remove(store_path.string() + std::string(suffix), ec);
        }
    };
    Result<NodeStore> store = NodeStore::open(store_path);
    if (!store) {
        remove_new_store();
        return std::unexpected(store.error());
    }
    if (auto imported = store->import_chain(*chain); !imported) {
        store = std::unexpected(imported.error());  // closes the connection before the files go
        remove_new_store();
        return std::unexpected(imported.error());
    }
    if (auto fingerprint = chain_json_fingerprint(dir)) {
        if (auto r = store->meta_set(META_CHAIN_JSON_SHA3, Json(*fingerprint)); !r) return std::unexpected(r.error());
    }
    return finish(dir, std::move(*store), std::move(*chain));
}

}  // namespace

Result<NodeChain> open_node_chain(const std::filesystem::path& dir, const ChainVerifier& verify,
                                  const OpenOptions& options) {
    const std::filesystem::path store_path = dir / STORE_FILE_NAME;
    if (!metadata_readable(store_path)) return create_from_file(dir, store_path);

    auto store = NodeStore::open(store_path);
    if (!store) return std::unexpected(store.error());
    auto recorded_meta = store->meta_get(META_CHAIN_JSON_SHA3);
    if (!recorded_meta) return std::unexpected(recorded_meta.error());
    std::optional<std::string> recorded;
    if (*recorded_meta && (*recorded_meta)->is_str()) recorded = *(*recorded_meta)->as_str();
    const std::optional<std::string> current = chain_json_fingerprint(dir);

    if (!recorded || !current || *recorded == *current) {
        auto chain = load_kv_conn(store->connection());
        if (!chain) return std::unexpected(chain.error());
        auto opened = finish(dir, std::move(*store), std::move(*chain));
        if (opened) opened->from_store = true;
        return opened;
    }

    // "chain.json" was replaced since the store last recorded it.
    auto file_chain = read_json_file(dir / CHAIN_FILE_NAME);
    if (!file_chain) return std::unexpected(file_chain.error());
    auto stored_genesis = store->meta_get(META_GENESIS);
    if (!stored_genesis) return std::unexpected(stored_genesis.error());
    const auto stored_hash = genesis_hash_of(*stored_genesis ? &**stored_genesis : nullptr);
    const auto file_hash = genesis_hash_of(file_chain->get("genesis"));
    if (stored_hash != file_hash) return err(MSG_OTHER_GENESIS);
    // An older or diverging file would silently delete blocks the node has certified since; only
    // a chain that keeps every stored block is taken, unless the operator says otherwise.
    if (auto stored = load_kv_conn(store->connection()); stored && !options.force_chain_json) {
        const List& own = blocks_of(*stored);
        const List& theirs = blocks_of(*file_chain);
        bool extends = theirs.size() >= own.size();
        for (size_t i = 0; extends && i < own.size(); ++i) extends = own[i] == theirs[i];
        if (!extends) return err(not_extending(theirs.size(), own.size()));
    }
    // The file replaces everything the store holds, so it must replay before it is trusted.
    if (auto verified = verify(*file_chain); !verified)
        return std::unexpected(Reject(std::string(MSG_NOT_VERIFIED) + verified.error().message));
    if (auto imported = store->import_chain(*file_chain); !imported) return std::unexpected(imported.error());
    if (auto r = store->meta_set(META_CHAIN_JSON_SHA3, Json(*current)); !r) return std::unexpected(r.error());
    return finish(dir, std::move(*store), std::move(*file_chain));
}

Result<Json> load_chain_dir(const std::filesystem::path& dir) {
    const std::filesystem::path store_path = dir / STORE_FILE_NAME;
    const std::filesystem::path chain_path = dir / CHAIN_FILE_NAME;
    if (!metadata_readable(store_path)) return read_json_file(chain_path);

    const auto recorded = recorded_fingerprint_read_only(store_path);
    const auto current = chain_json_fingerprint(dir);
    if (recorded && current && *recorded != *current) return read_json_file(chain_path);

    auto conn = open_read_only(store_path);
    if (!conn) return std::unexpected(Reject(std::string(detail::MSG_CANNOT_OPEN_STORE) + conn.error()));
    return load_kv_conn(conn->get());
}

Result<Tip> load_tip_dir(const std::filesystem::path& dir) {
    auto conn = open_read_only(dir / STORE_FILE_NAME);
    if (!conn) return std::unexpected(Reject(std::string(detail::MSG_CANNOT_OPEN_STORE) + conn.error()));
    // One statement, so the height and the hash come from the same committed state.
    auto s = detail::prepare(conn->get(), SQL_TIP, false);
    if (!s) return std::unexpected(Reject(std::string(detail::MSG_META_READ_FAILED) + s.error()));
    detail::Use use(s->get());
    Tip tip;
    bool height_seen = false;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        auto parsed = Json::parse(use.column_bytes(1));
        if (!parsed) return std::unexpected(parsed.error());
        if (use.column_bytes(0) == META_TIP_HEIGHT && parsed->is_int()) {
            tip.height = *parsed->as_int();
            height_seen = true;
        } else if (use.column_bytes(0) == META_TIP_HASH && parsed->is_str()) {
            tip.hash = *parsed->as_str();
        }
    }
    if (rc != SQLITE_DONE) return std::unexpected(Reject(std::string(detail::MSG_META_READ_FAILED) + detail::sqlite_error(conn->get())));
    if (!height_seen) return err(MSG_NO_TIP);
    return tip;
}

Result<json::List> load_blocks_dir(const std::filesystem::path& dir, i128 first) {
    auto conn = open_read_only(dir / STORE_FILE_NAME);
    if (!conn) return std::unexpected(Reject(std::string(detail::MSG_CANNOT_OPEN_STORE) + conn.error()));
    auto s = detail::prepare(conn->get(), SQL_BLOCKS_FROM, false);
    if (!s) return std::unexpected(Reject(std::string(MSG_BLOCKS_FROM_FAILED) + s.error()));
    detail::Use use(s->get());
    use.int64(1, static_cast<int64_t>(first));
    json::List blocks;
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
        std::string_view bytes = use.column_bytes(0);
        if (!detail::is_utf8(bytes)) return err(MSG_BLOCKS_FROM_FAILED);
        auto parsed = Json::parse(bytes);
        if (!parsed) return std::unexpected(parsed.error());
        blocks.push_back(std::move(*parsed));
    }
    if (rc != SQLITE_DONE) return std::unexpected(Reject(std::string(MSG_BLOCKS_FROM_FAILED) + detail::sqlite_error(conn->get())));
    return blocks;
}

}  // namespace kelvarin_core::store
