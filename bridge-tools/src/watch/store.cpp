// The append-only observation store: one row per external event, never updated.
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include "kelvarin_bridge_tools/pyjson.hpp"
#include "kelvarin_bridge_tools/watch.hpp"

namespace kelvarin_bridge_tools::watch {

namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS observations(chain_id INTEGER NOT NULL, tx_hash TEXT NOT NULL, "
    "log_index INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY(chain_id, tx_hash, log_index))";
constexpr const char* INSERT_ROW = "INSERT OR IGNORE INTO observations(chain_id,tx_hash,log_index,body) VALUES(?1,?2,?3,?4)";

struct Db {
    sqlite3* handle = nullptr;
    ~Db() {
        if (handle) sqlite3_close_v2(handle);
    }
};

Result<void> connect(const std::string& path, Db& db) {
    const int rc = sqlite3_open_v2(path.c_str(), &db.handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) return fail(db.handle ? sqlite3_errmsg(db.handle) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db.handle, 5000);
    return {};
}

std::optional<int64_t> as_i64(const Value* v) {
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&v->variant())) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v->variant()); u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(*u);
    return std::nullopt;
}

}  // namespace

Result<ObservationStore> ObservationStore::make(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
    }
    Db db;
    if (auto ok = connect(path, db); !ok) return std::unexpected(ok.error());
    char* message = nullptr;
    if (sqlite3_exec(db.handle, CREATE_TABLE, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db.handle);
        sqlite3_free(message);
        return fail(text);
    }
    return ObservationStore(path);
}

Result<bool> ObservationStore::record(const Value& observation) const {
    const Value* mint = observation.get("mint_authorized");
    const Value* release = observation.get("release_authorized");
    if (!mint || *mint != Value(false) || !release || *release != Value(false)) return fail(std::string(ERR_AUTHORIZES));
    const auto chain_id = as_i64(observation.get("chain_id"));
    const Value* tx_hash = observation.get("tx_hash");
    const auto log_index = as_i64(observation.get("log_index"));
    if (!chain_id || !tx_hash || !tx_hash->is_string() || !log_index) return fail(std::string(ERR_OBSERVATION));
    const std::string body = pyjson::py_dumps(observation, true);
    Db db;
    if (auto ok = connect(path_, db); !ok) return std::unexpected(ok.error());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle, INSERT_ROW, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db.handle));
    sqlite3_bind_int64(stmt, 1, *chain_id);
    sqlite3_bind_text(stmt, 2, tx_hash->as_string()->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, *log_index);
    sqlite3_bind_text(stmt, 4, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db.handle));
    return sqlite3_changes(db.handle) > 0;
}

}  // namespace kelvarin_bridge_tools::watch
