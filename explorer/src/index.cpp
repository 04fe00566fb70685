// The index database: opening, schema, meta keys and the refresh pass.
#include <iostream>
#include <variant>

#include "kelvarin_explorer/service.hpp"
#include "kelvarin_ui/about.hpp"

namespace kelvarin_explorer {

namespace sql = kelvarin_ui::sql;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blocks (height INTEGER PRIMARY KEY, hash TEXT NOT NULL, parent_hash TEXT NOT NULL,"
    " tx_root TEXT NOT NULL, state_root TEXT NOT NULL, tx_count INTEGER NOT NULL, cert_signatures INTEGER NOT NULL,"
    " cert_mode TEXT NOT NULL, shard_roots TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS txs (hash TEXT PRIMARY KEY, height INTEGER NOT NULL, idx INTEGER NOT NULL,"
    " kind TEXT, sender TEXT, recipient TEXT, amount INTEGER, fee INTEGER, nonce INTEGER, raw TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_txs_height ON txs(height DESC, idx ASC);"
    "CREATE INDEX IF NOT EXISTS idx_txs_kind ON txs(kind, height DESC);"
    "CREATE TABLE IF NOT EXISTS addr_tx (address TEXT NOT NULL, hash TEXT NOT NULL, height INTEGER NOT NULL,"
    " idx INTEGER NOT NULL, PRIMARY KEY(address, hash));"
    "CREATE INDEX IF NOT EXISTS idx_addr_tx ON addr_tx(address, height DESC, idx DESC);"
    "CREATE TABLE IF NOT EXISTS evm_txs (evm_hash TEXT PRIMARY KEY, hash TEXT NOT NULL);";

// Whether the index already has the table of Ethereum hashes; an older index lacks it.
bool has_evm_table(sqlite3* db) {
    return sql::one_text(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='evm_txs'", {}).has_value();
}

// Integers from documents are stored by their low 64 bits.
int64_t low64(i128 v) { return static_cast<int64_t>(static_cast<uint64_t>(static_cast<kelvarin_core::json::u128>(v))); }

Param text_or_null(const Json& doc, const char* key) {
    const Json* v = doc.get(key);
    return v && v->is_str() ? Param(*v->as_str()) : Param();
}
Param int_or_null(const Json& doc, const char* key) {
    const Json* v = doc.get(key);
    return v && v->is_int() ? Param(low64(*v->as_int())) : Param();
}
std::string text_or_empty(const Json& doc, const char* key) {
    const Json* v = doc.get(key);
    return v && v->is_str() ? *v->as_str() : std::string();
}

bool run(sqlite3* db, const char* text, const std::vector<Param>& params) {
    auto st = sql::Stmt::prepare(db, text);
    return st && st->bind(params) && st->run().has_value();
}

bool write_block(sqlite3* db, const Json& block) {
    const Json* h = block.get("height");
    const int64_t height = h && h->is_int() ? low64(*h->as_int()) : 0;
    const Json* t = block.get("transactions");
    static const List kNone;
    const List& txs = t && t->is_list() ? *t->as_list() : kNone;
    int64_t signatures = 0;
    std::string mode = "unknown";
    if (const Json* c = block.get("certificate")) {
        if (c->is_list()) {
            signatures = int64_t(c->as_list()->size());
            mode = "signed-quorum";
        } else if (c->is_object()) {
            if (const Json* p = c->get("precommits"); p && p->is_list()) signatures = int64_t(p->as_list()->size());
            if (const Json* m = c->get("mode"); m && m->is_str()) mode = *m->as_str();
        }
    }
    const Json* sr = block.get("shard_roots");
    const std::string shard_roots = sr ? sr->canonical() : std::string("[]");
    if (!run(db,
             "INSERT OR REPLACE INTO blocks(height, hash, parent_hash, tx_root, state_root, tx_count, "
             "cert_signatures, cert_mode, shard_roots) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
             {height, text_or_empty(block, "hash"), text_or_empty(block, "parent_hash"),
              text_or_empty(block, "tx_root"), text_or_empty(block, "state_root"), int64_t(txs.size()), signatures,
              mode, shard_roots}))
        return false;
    for (size_t i = 0; i < txs.size(); ++i) {
        const Json& tx = txs[i];
        const std::string hash = kelvarin_core::json::digest(tx);
        if (!run(db,
                 "INSERT OR REPLACE INTO txs(hash, height, idx, kind, sender, recipient, amount, fee, nonce, raw) "
                 "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                 {hash, height, int64_t(i), text_or_null(tx, "kind"), text_or_null(tx, "sender"),
                  text_or_null(tx, "recipient"), int_or_null(tx, "amount"), int_or_null(tx, "fee"),
                  int_or_null(tx, "nonce"), tx.canonical()}))
            return false;
        std::string sender = text_or_empty(tx, "sender");
        std::string recipient = text_or_empty(tx, "recipient");
        // Raw EVM transactions carry their parties inside the signed envelope: the row gets the
        // Ethereum sender and recipient, and the Ethereum hash leads to the row.
        if (auto evm = evm_identity(tx)) {
            sender = evm->from;
            recipient = evm->to.value_or("");
            if (!run(db, "UPDATE txs SET sender=?2, recipient=?3 WHERE hash=?1",
                     {hash, sender.empty() ? Param() : Param(sender), recipient.empty() ? Param() : Param(recipient)}) ||
                !run(db, "INSERT OR REPLACE INTO evm_txs(evm_hash, hash) VALUES (?1,?2)", {evm->hash, hash}))
                return false;
        }
        std::vector<std::string> addresses;
        if (!sender.empty()) addresses.push_back(sender);
        if (!recipient.empty() && recipient != sender) addresses.push_back(recipient);
        for (const auto& a : addresses)
            if (!run(db, "INSERT OR IGNORE INTO addr_tx(address, hash, height, idx) VALUES (?1,?2,?3,?4)",
                     {a, hash, height, int64_t(i)}))
                return false;
    }
    return true;
}

void rollback(sqlite3* db) { (void)sql::exec(db, "ROLLBACK"); }

}  // namespace

std::expected<std::shared_ptr<Service>, std::string> Service::open(const std::filesystem::path& index_path,
                                                                   std::unique_ptr<ChainSource> source) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(index_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sql::Db db(raw);
    if (rc != SQLITE_OK) return std::unexpected(std::string(kOpenIndex) + ": " + sql::errmsg(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    // An index written before Ethereum hashes were kept is walked again from the first block (rows
    // are replaced in place, so nothing is lost meanwhile). The new table and the reset height are
    // committed together, so a crash before the walk cannot leave blocks without their hashes.
    std::string schema = kSchema;
    if (!has_evm_table(raw)) schema = "BEGIN;" + schema + "UPDATE meta SET value='0' WHERE key='height';COMMIT;";
    if (auto s = sql::exec(raw, schema.c_str()); !s) {
        (void)sql::exec(raw, "ROLLBACK");
        return std::unexpected(std::string(kCreateSchema) + ": " + s.error());
    }
    i128 height = 0;
    if (auto text = sql::one_text(raw, "SELECT value FROM meta WHERE key='height'", {})) {
        std::string_view t = *text;
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (!t.empty() && t.front() != '+') height = kelvarin_core::json::parse_i128(t).value_or(0);
    }
    auto svc = std::shared_ptr<Service>(new Service());
    svc->index_ = std::move(db);
    svc->indexed_height_ = height;
    svc->source_ = std::move(source);
    return svc;
}

std::optional<std::string> Service::meta_get(const std::string& key) const {
    std::lock_guard lock(index_mu_);
    auto v = sql::one_text(index_.get(), "SELECT value FROM meta WHERE key=?1", {key});
    if (!v) return std::nullopt;
    return *v;
}

void Service::meta_set(sqlite3* index, const std::string& key, const std::string& value) {
    (void)run(index, "INSERT INTO meta(key, value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              {key, value});
}

Out<Snapshot> Service::snapshot() const {
    std::lock_guard lock(snapshot_mu_);
    if (!snapshot_) return fail(Fail::api(503, std::string(kNoSnapshot)));
    return *snapshot_;
}

i128 Service::indexed_height() const {
    std::lock_guard lock(height_mu_);
    return indexed_height_;
}
bool Service::snapshot_loaded() const {
    std::lock_guard lock(snapshot_mu_);
    return snapshot_.has_value();
}
std::optional<std::string> Service::last_error() const {
    std::lock_guard lock(error_mu_);
    return last_error_;
}
int64_t Service::refreshed_at() const {
    std::lock_guard lock(refreshed_mu_);
    return refreshed_at_;
}

std::optional<int64_t> Service::last_error_at() const {
    std::lock_guard lock(error_mu_);
    return last_error_ ? std::optional(last_error_at_) : std::nullopt;
}

void Service::record_failure(const Fail& f) {
    // The word of an unavailable store says little on its own; the text names what failed.
    std::string text = f.kind == Fail::Kind::Unavailable ? f.message + std::string(kStoreUnavailable) : f.message;
    // The API answer's prefix says where the text came from; the record is the text itself.
    if (text.starts_with(kSourceUnavailable)) text.erase(0, kSourceUnavailable.size());
    std::cerr << "explorer: refresh failed: " << text << "\n";
    std::lock_guard lock(error_mu_);
    last_error_ = std::move(text);
    last_error_at_ = kelvarin_ui::about::now_unix();
}

Out<void> Service::refresh() {
    // Every failed pass is recorded, whatever stage failed, so health and the about page show a
    // stale index until a pass succeeds again.
    auto pass = refresh_pass();
    if (!pass) record_failure(pass.error());
    return pass;
}

Out<void> Service::refresh_pass() {
    auto read = source_->read();
    if (!read) {
        if (read.error().kind == Fail::Kind::Unavailable)
            return fail(Fail::api(503, std::string(kSourceUnavailable) + read.error().message +
                                           std::string(kStoreUnavailable)));
        return fail(read.error());
    }
    const Chain& chain = **read;
    const std::string g = hash_of(chain.genesis);
    const auto stored_genesis = meta_get("genesis_hash");
    const auto stored_tip = meta_get("tip_hash");

    std::lock_guard height_lock(height_mu_);
    std::lock_guard index_lock(index_mu_);
    sqlite3* db = index_.get();
    const i128 n = chain.blocks.length();
    // A hand-edited negative height is read as an empty index.
    const i128 h = indexed_height_ < 0 ? 0 : indexed_height_;
    bool wipe = false;
    i128 start = 0;
    if (!stored_genesis || *stored_genesis != g) {
        wipe = true;
    } else if (h <= 0) {
        start = h;
    } else if (n < h) {
        wipe = true;
    } else if (!stored_tip) {
        start = h;
    } else {
        auto tip = chain.blocks.get(h - 1);
        if (!tip) return fail(tip.error());
        const Json* hash = tip->get("hash");
        if (hash && hash->is_str() && *hash->as_str() == *stored_tip) start = h;
        else wipe = true;
    }
    if (!sql::exec(db, "BEGIN IMMEDIATE")) return fail(Fail::unavailable(kValueError));
    if (wipe) {
        if (!sql::exec(db, "DELETE FROM blocks; DELETE FROM txs; DELETE FROM addr_tx; DELETE FROM evm_txs;")) {
            rollback(db);
            return fail(Fail::unavailable(kValueError));
        }
        meta_set(db, "genesis_hash", g);
    }

    std::vector<Out<Json>> pending;
    if (const auto* full = std::get_if<BlockSeq::Full>(&chain.blocks.seq)) {
        for (i128 p = start; p < n; ++p) pending.emplace_back(full->blocks[size_t(p)]);
    } else {
        const auto& kv = std::get<BlockSeq::Kv>(chain.blocks.seq);
        std::string parent = kv.genesis_hash;
        bool ok = true;
        if (start > 0) {
            auto prev = kv_get(*kv.reader, start, kNoTipCheck, "");
            if (!prev) {
                pending.emplace_back(fail(prev.error()));
                ok = false;
            } else {
                parent = hash_of(*prev);
            }
        }
        for (i128 height = start + 1; ok && height <= kv.tip_height; ++height) {
            auto block = kv_get(*kv.reader, height, kNoTipCheck, "");
            if (!block) {
                pending.emplace_back(fail(block.error()));
                break;
            }
            const Json* ph = block->get("parent_hash");
            if (!ph || !ph->is_str() || *ph->as_str() != parent) {
                pending.emplace_back(fail(Fail::unavailable(kValueError)));
                break;
            }
            parent = hash_of(*block);
            pending.emplace_back(std::move(*block));
        }
    }
    for (const auto& item : pending) {
        if (!item) {
            rollback(db);
            return fail(item.error());
        }
        if (!write_block(db, *item)) {
            rollback(db);
            return fail(Fail::unavailable(kValueError));
        }
    }
    const i128 previous_height = indexed_height_;
    indexed_height_ = n;
    std::string tip_hash = g;
    if (n > 0)
        if (auto last = chain.blocks.get(n - 1); last)
            if (const Json* x = last->get("hash"); x && x->is_str()) tip_hash = *x->as_str();
    meta_set(db, "height", kelvarin_core::json::int_to_string(n));
    meta_set(db, "tip_hash", tip_hash);
    if (!sql::exec(db, "COMMIT")) {
        // Leaving the transaction open would fail every later pass at BEGIN: roll back and keep
        // the height that matches the rows.
        rollback(db);
        indexed_height_ = previous_height;
        return fail(Fail::unavailable(kValueError));
    }
    {
        std::lock_guard lock(snapshot_mu_);
        snapshot_ = Snapshot{chain.genesis, chain.state, chain.total_supply};
    }
    {
        std::lock_guard lock(error_mu_);
        last_error_.reset();
    }
    {
        std::lock_guard lock(refreshed_mu_);
        refreshed_at_ = kelvarin_ui::about::now_unix();
    }
    return {};
}

}  // namespace kelvarin_explorer
