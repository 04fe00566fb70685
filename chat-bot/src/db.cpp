/*
 * Keeps the bot's lasting state in SQLite behind one connection. Db::open creates the directory,
 * opens the database and applies the schema; after that the methods lock mu_ and run short-lived
 * Stmt objects that bind parameters and finalise themselves. Plain void writers drop errors and
 * the counting reads turn them into 0, while methods returning std::expected pass on SQLite's
 * message. Some calls form sequences: an AI cost is reserved and later settled, and a draft is
 * created as pending and then claimed once.
 */
#include "zavelo_vozudida/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <variant>

namespace zavelo_vozudida::db {
namespace {

// Runs on every open, which IF NOT EXISTS makes repeatable. It also means that editing a column
// here does not alter a table already on disk. The primary keys of users, settings, faq_cache and
// name_cache are the targets of the ON CONFLICT clauses below, so the two must change together.
// WAL mode lets other connections read while one writes.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS users (
  user_id INTEGER PRIMARY KEY, guild_id INTEGER NOT NULL DEFAULT 0, lang TEXT,
  verified INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS verify_challenges (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, kind TEXT NOT NULL,
  answer_hash TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL DEFAULT 3,
  expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS verify_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, ts INTEGER NOT NULL, result TEXT NOT NULL,
  risk_score INTEGER NOT NULL DEFAULT 0, detail TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS strikes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, ts INTEGER NOT NULL, kind TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS idx_strikes_user_ts ON strikes(user_id, ts);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ai_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, ts INTEGER NOT NULL, month TEXT NOT NULL,
  model TEXT NOT NULL, prompt_tokens INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_ai_usage_month ON ai_usage(month);
CREATE INDEX IF NOT EXISTS idx_ai_usage_user_ts ON ai_usage(user_id, ts);
CREATE TABLE IF NOT EXISTS faq_cache (
  question_norm TEXT NOT NULL, lang TEXT NOT NULL, answer TEXT NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY (question_norm, lang));
CREATE TABLE IF NOT EXISTS announce_drafts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, author_id INTEGER NOT NULL, target_channel_id INTEGER NOT NULL,
  source_lang TEXT NOT NULL, texts_json TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS name_cache (
  guild_id INTEGER NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, id INTEGER NOT NULL,
  PRIMARY KEY (guild_id, kind, name));
CREATE TABLE IF NOT EXISTS gm_participants (
  day TEXT NOT NULL, user_id INTEGER NOT NULL, kind TEXT NOT NULL DEFAULT 'gm', first_ts INTEGER NOT NULL,
  PRIMARY KEY (day, user_id, kind));
)sql";

using Param = std::variant<int64_t, double, std::string_view>;

// One prepared statement with its parameters bound; finalised on scope exit.
class Stmt {
public:
    // Parameters are bound in list order starting at 1, so the first entry is ?1. SQL may repeat a
    // number, as the upserts do with ?3, without the list repeating the value.
    Stmt(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
            // A failed prepare leaves the object empty but usable: valid() is false and step()
            // reports SQLITE_ERROR without touching SQLite.
            s_ = nullptr;
            return;
        }
        int i = 1;
        for (const Param& p : params) {
            int rc = SQLITE_OK;
            if (auto* v = std::get_if<int64_t>(&p)) rc = sqlite3_bind_int64(s_, i, *v);
            else if (auto* d = std::get_if<double>(&p)) rc = sqlite3_bind_double(s_, i, *d);
            else {
                auto sv = std::get<std::string_view>(p);
                // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed characters need not
                // outlive the constructor.
                rc = sqlite3_bind_text(s_, i, sv.data(), static_cast<int>(sv.size()), SQLITE_TRANSIENT);
            }
            // One failed bind marks the whole statement invalid; otherwise it would run with that
            // parameter left as NULL.
            if (rc != SQLITE_OK) ok_ = false;
            ++i;
        }
    }
    ~Stmt() { sqlite3_finalize(s_); }
    // Copying is forbidden because two objects would finalise the same handle.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool valid() const { return s_ != nullptr && ok_; }
    int step() { return valid() ? sqlite3_step(s_) : SQLITE_ERROR; }
    // True only when the statement finishes without producing a row, so it suits INSERT, UPDATE
    // and DELETE but not SELECT. An UPDATE that matches no row also counts as success.
    bool run() { return step() == SQLITE_DONE; }
    sqlite3_stmt* raw() { return s_; }
    // Call only after step() returned SQLITE_ROW. The type test keeps NULL distinct from 0, since
    // sqlite3_column_int64 would convert NULL to 0.
    std::optional<int64_t> int_col(int c) {
        if (sqlite3_column_type(s_, c) != SQLITE_INTEGER) return std::nullopt;
        return sqlite3_column_int64(s_, c);
    }
    std::optional<std::string> text_col(int c) {
        if (sqlite3_column_type(s_, c) != SQLITE_TEXT) return std::nullopt;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
        // The byte count is read after the text call, so it describes the UTF-8 form, and using it
        // preserves any embedded NUL.
        return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c)));
    }

private:
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = true;
};

// Chat-server ids are below 2^63 and travel through SQLite as signed 64-bit integers.
int64_t sid(uint64_t id) { return static_cast<int64_t>(id); }

// Returns the first column of the first row, whether that is a COUNT or a stored number such as
// attempts. No row, a NULL and a failed statement all give 0. The caller must already hold mu_.
int64_t count(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
    Stmt s(db, sql, params);
    if (s.step() != SQLITE_ROW) return 0;
    return s.int_col(0).value_or(0);
}

// Like count() but for text: nullopt covers no row, a NULL column and a failed statement alike.
// The caller must already hold mu_.
std::optional<std::string> one_text(sqlite3* db, const char* sql, std::initializer_list<Param> params) {
    Stmt s(db, sql, params);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return s.text_col(0);
}

}  // namespace

// Whole seconds since the Unix epoch from the wall clock. Every timestamp written here uses this
// unit, so the windows and lifetimes are in seconds too.
int64_t now_ts() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<Db, config::StartError> Db::open(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has no parent and needs no directory; "data/x.sqlite3" has the parent
    // "data", which is created with any missing levels above it.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(config::StartError{"failed to create db directory " + parent.string(), {ec.message()}});
    }
    sqlite3* conn = nullptr;
    // NOMUTEX turns off SQLite's own locking for this connection, so mu_ is what keeps threads
    // from using it at the same time. A new method must take it as well.
    int rc = sqlite3_open_v2(path.c_str(), &conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle. It holds the detailed message, so the text
        // is copied before the handle is closed.
        std::string why = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
        sqlite3_close_v2(conn);
        return std::unexpected(config::StartError{"failed to open sqlite at " + path, {why}});
    }
    char* err = nullptr;
    if (sqlite3_exec(conn, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
        std::string why = err != nullptr ? err : "schema failed";
        sqlite3_free(err);
        sqlite3_close_v2(conn);
        return std::unexpected(config::StartError{why, {}});
    }
    // Later statements can wait up to 5000 ms for a lock held by another connection before giving
    // up with SQLITE_BUSY.
    sqlite3_busy_timeout(conn, 5000);
    return Db(conn);
}

// Takes the connection and leaves null behind, so the source's destructor closes nothing. mu_ is
// not moved: the new object gets its own, so move a Db only before threads share it.
Db::Db(Db&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
Db::~Db() { sqlite3_close_v2(conn_); }

// An existing row gets a new guild_id and updated_at, while its lang, verified flag and created_at
// stay as they were.
void Db::upsert_user(uint64_t user_id, uint64_t guild_id) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO users (user_id, guild_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?3) "
         "ON CONFLICT(user_id) DO UPDATE SET guild_id = ?2, updated_at = ?3",
         {sid(user_id), sid(guild_id), now_ts()})
        .run();
}

// Creates the row if the user is unknown, with guild_id 0 until upsert_user fills it in. For a
// known user the guild is left alone.
void Db::set_verified(uint64_t user_id, bool verified) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO users (user_id, guild_id, verified, created_at, updated_at) VALUES (?1, 0, ?2, ?3, ?3) "
         "ON CONFLICT(user_id) DO UPDATE SET verified = ?2, updated_at = ?3",
         {sid(user_id), int64_t{verified ? 1 : 0}, now_ts()})
        .run();
}

// Works like set_verified: an unknown user gets a row with guild_id 0, and a known one changes
// only lang and updated_at.
void Db::set_user_lang(uint64_t user_id, std::string_view lang) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO users (user_id, guild_id, lang, created_at, updated_at) VALUES (?1, 0, ?2, ?3, ?3) "
         "ON CONFLICT(user_id) DO UPDATE SET lang = ?2, updated_at = ?3",
         {sid(user_id), lang, now_ts()})
        .run();
}

// An unknown user and a failed read both come out of count() as 0 and so as not verified.
bool Db::is_verified(uint64_t user_id) {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT verified FROM users WHERE user_id = ?1", {sid(user_id)}) != 0;
}

// A user whose row has no language yet looks the same as a user with no row: both give nullopt.
std::optional<std::string> Db::user_lang(uint64_t user_id) {
    std::lock_guard l(mu_);
    return one_text(conn_, "SELECT lang FROM users WHERE user_id = ?1", {sid(user_id)});
}

int64_t Db::verified_count() {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT COUNT(*) FROM users WHERE verified != 0", {});
}

std::expected<int64_t, std::string> Db::create_challenge(uint64_t user_id, std::string_view kind,
                                                         std::string_view answer_hash, int64_t max_attempts,
                                                         int64_t ttl_secs) {
    std::lock_guard l(mu_);
    // Earlier challenges of this user go first, so a user has at most one row and an older id
    // stops resolving.
    if (!Stmt(conn_, "DELETE FROM verify_challenges WHERE user_id = ?1", {sid(user_id)}).run())
        return std::unexpected(std::string(sqlite3_errmsg(conn_)));
    // The clock is read once, so the lifetime is exactly ttl_secs: at 1000 with a ttl of 300,
    // created_at is 1000 and expires_at 1300.
    int64_t now = now_ts();
    if (!Stmt(conn_,
              "INSERT INTO verify_challenges (user_id, kind, answer_hash, attempts, max_attempts, expires_at, created_at) "
              "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)",
              {sid(user_id), kind, answer_hash, max_attempts, now + ttl_secs, now})
             .run())
        return std::unexpected(std::string(sqlite3_errmsg(conn_)));
    return sqlite3_last_insert_rowid(conn_);
}

// Looks up by id alone. The owner, the expiry time and the attempt limit are returned for the
// caller to compare, and an expired row is still returned.
std::optional<Challenge> Db::get_challenge(int64_t id) {
    std::lock_guard l(mu_);
    Stmt s(conn_,
           "SELECT id, user_id, kind, answer_hash, attempts, max_attempts, expires_at "
           "FROM verify_challenges WHERE id = ?1",
           {id});
    if (s.step() != SQLITE_ROW) return std::nullopt;
    auto cid = s.int_col(0), uid = s.int_col(1), att = s.int_col(4), max = s.int_col(5), exp = s.int_col(6);
    auto kind = s.text_col(2), hash = s.text_col(3);
    // The column numbers above follow the SELECT order. A NULL or wrongly typed column rejects the
    // whole row, so the dereferences below always have a value.
    if (!cid || !uid || !att || !max || !exp || !kind || !hash) return std::nullopt;
    return Challenge{*cid, static_cast<uint64_t>(*uid), *kind, *hash, *att, *max, *exp};
}

// Returns the count after the increment, so the first call on a new challenge gives 1. Both
// statements run under one lock, so no other thread's increment falls between them. An unknown id
// gives 0.
int64_t Db::bump_challenge_attempts(int64_t id) {
    std::lock_guard l(mu_);
    Stmt(conn_, "UPDATE verify_challenges SET attempts = attempts + 1 WHERE id = ?1", {id}).run();
    return count(conn_, "SELECT attempts FROM verify_challenges WHERE id = ?1", {id});
}

void Db::delete_challenge(int64_t id) {
    std::lock_guard l(mu_);
    Stmt(conn_, "DELETE FROM verify_challenges WHERE id = ?1", {id}).run();
}

void Db::record_verify_attempt(uint64_t user_id, std::string_view result, int64_t risk_score, std::string_view detail) {
    std::lock_guard l(mu_);
    Stmt(conn_, "INSERT INTO verify_attempts (user_id, ts, result, risk_score, detail) VALUES (?1, ?2, ?3, ?4, ?5)",
         {sid(user_id), now_ts(), result, risk_score, detail})
        .run();
}

// Counts only rows whose result is exactly 'fail', so record_verify_attempt must be given that
// spelling for an attempt to count. A row stamped exactly at since is included.
int64_t Db::failed_attempts_since(uint64_t user_id, int64_t since) {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT COUNT(*) FROM verify_attempts WHERE user_id = ?1 AND ts >= ?2 AND result = 'fail'",
                 {sid(user_id), since});
}

// Returns the user's strikes of the last 24 hours, with the new one included once it is stored.
// Older rows stay in the table but drop out of the count: at 1000000 it covers ts from 913600.
int64_t Db::add_strike(uint64_t user_id, std::string_view kind, std::string_view reason) {
    std::lock_guard l(mu_);
    int64_t now = now_ts();
    Stmt(conn_, "INSERT INTO strikes (user_id, ts, kind, reason) VALUES (?1, ?2, ?3, ?4)", {sid(user_id), now, kind, reason})
        .run();
    return count(conn_, "SELECT COUNT(*) FROM strikes WHERE user_id = ?1 AND ts >= ?2", {sid(user_id), now - 86400});
}

int64_t Db::total_strikes_24h() {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT COUNT(*) FROM strikes WHERE ts >= ?1", {now_ts() - 86400});
}

void Db::audit(std::string_view actor, std::string_view action, std::string_view target, std::string_view reason,
               std::string_view detail) {
    std::lock_guard l(mu_);
    Stmt(conn_, "INSERT INTO audit_log (ts, actor, action, target, reason, detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {now_ts(), actor, action, target, reason, detail})
        .run();
}

// An absent key gives nullopt, which differs from a key stored with empty text.
std::optional<std::string> Db::get_setting(std::string_view key) {
    std::lock_guard l(mu_);
    return one_text(conn_, "SELECT value FROM settings WHERE key = ?1", {key});
}

void Db::set_setting(std::string_view key, std::string_view value) {
    std::lock_guard l(mu_);
    Stmt(conn_, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", {key, value})
        .run();
}

// Takes no lock itself because get_setting does. Only the exact text "1" means on; an absent
// setting or any other value means off.
bool Db::maintenance_on() { return get_setting("maintenance") == std::optional<std::string>("1"); }

// Stores a finished call in one step and checks no cap; reserve_ai_usage and settle_ai_usage are
// the two-step route that does.
void Db::record_ai_usage(uint64_t user_id, std::string_view month, std::string_view model, int64_t prompt_tokens,
                         int64_t completion_tokens, double cost_usd) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO ai_usage (user_id, ts, month, model, prompt_tokens, completion_tokens, cost_usd) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
         {sid(user_id), now_ts(), month, model, prompt_tokens, completion_tokens, cost_usd})
        .run();
}

double Db::ai_month_spend(std::string_view month) {
    std::lock_guard l(mu_);
    Stmt s(conn_, "SELECT COALESCE(SUM(cost_usd), 0) FROM ai_usage WHERE month = ?1", {month});
    if (s.step() != SQLITE_ROW) return 0.0;
    int t = sqlite3_column_type(s.raw(), 0);
    // COALESCE yields the integer 0 for a month with no rows, while a sum of costs is a float, so
    // both types are accepted.
    if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) return sqlite3_column_double(s.raw(), 0);
    return 0.0;
}

// Has three outcomes: an error when SQLite fails, an empty optional when the cap would be passed,
// or the id of a row holding the estimate, to be given to settle_ai_usage. The sum and the insert
// share one lock, so two threads using this object cannot both claim the same remaining budget.
std::expected<std::optional<int64_t>, std::string> Db::reserve_ai_usage(uint64_t user_id, std::string_view month,
                                                                          std::string_view model, double estimate_usd,
                                                                          double cap_usd) {
    std::lock_guard l(mu_);
    double spend = 0;
    {
        Stmt s(conn_, "SELECT COALESCE(SUM(cost_usd), 0) FROM ai_usage WHERE month = ?1", {month});
        if (s.step() != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(conn_)));
        spend = sqlite3_column_double(s.raw(), 0);
    }
    // Reaching the cap exactly is allowed: with a cap of 10, a spend of 9.5 plus 0.5 passes, while
    // 9.75 plus 0.5 gives 10.25 and is refused.
    if (spend + estimate_usd > cap_usd) return std::optional<int64_t>();
    if (!Stmt(conn_,
              "INSERT INTO ai_usage (user_id, ts, month, model, prompt_tokens, completion_tokens, cost_usd) "
              "VALUES (?1, ?2, ?3, ?4, 0, 0, ?5)",
              {sid(user_id), now_ts(), month, model, estimate_usd})
             .run())
        return std::unexpected(std::string(sqlite3_errmsg(conn_)));
    return std::optional<int64_t>(sqlite3_last_insert_rowid(conn_));
}

// Overwrites the estimate with the actual cost, so the month's total counts the call once. ts and
// month keep their values from the reservation.
std::expected<void, std::string> Db::settle_ai_usage(int64_t id, int64_t prompt_tokens, int64_t completion_tokens,
                                                     double cost_usd) {
    std::lock_guard l(mu_);
    if (!Stmt(conn_, "UPDATE ai_usage SET prompt_tokens = ?2, completion_tokens = ?3, cost_usd = ?4 WHERE id = ?1",
              {id, prompt_tokens, completion_tokens, cost_usd})
             .run())
        return std::unexpected(std::string(sqlite3_errmsg(conn_)));
    return {};
}

// Reserved calls count from the moment they are reserved, before they are settled, since each
// already has a row in ai_usage.
int64_t Db::ai_user_calls_since(uint64_t user_id, int64_t since) {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT COUNT(*) FROM ai_usage WHERE user_id = ?1 AND ts >= ?2", {sid(user_id), since});
}

// Needs an exact match on both keys, so pass the question in the same normalised form that faq_put
// received. created_at is not looked at, so age alone does not hide an answer.
std::optional<std::string> Db::faq_get(std::string_view question_norm, std::string_view lang) {
    std::lock_guard l(mu_);
    return one_text(conn_, "SELECT answer FROM faq_cache WHERE question_norm = ?1 AND lang = ?2", {question_norm, lang});
}

void Db::faq_put(std::string_view question_norm, std::string_view lang, std::string_view answer) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO faq_cache (question_norm, lang, answer, created_at) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(question_norm, lang) DO UPDATE SET answer = ?3, created_at = ?4",
         {question_norm, lang, answer, now_ts()})
        .run();
}

// The row starts as 'pending', the one status claim_draft will take over from.
std::expected<int64_t, std::string> Db::create_draft(uint64_t author_id, uint64_t target_channel_id,
                                                     std::string_view source_lang, std::string_view texts_json) {
    std::lock_guard l(mu_);
    if (!Stmt(conn_,
              "INSERT INTO announce_drafts (author_id, target_channel_id, source_lang, texts_json, status, created_at) "
              "VALUES (?1, ?2, ?3, ?4, 'pending', ?5)",
              {sid(author_id), sid(target_channel_id), source_lang, texts_json, now_ts()})
             .run())
        return std::unexpected(std::string(sqlite3_errmsg(conn_)));
    return sqlite3_last_insert_rowid(conn_);
}

std::optional<Draft> Db::get_draft(int64_t id) {
    std::lock_guard l(mu_);
    Stmt s(conn_,
           "SELECT id, author_id, target_channel_id, source_lang, texts_json, status FROM announce_drafts WHERE id = ?1",
           {id});
    if (s.step() != SQLITE_ROW) return std::nullopt;
    auto did = s.int_col(0), author = s.int_col(1), chan = s.int_col(2);
    auto lang = s.text_col(3), texts = s.text_col(4), status = s.text_col(5);
    if (!did || !author || !chan || !lang || !texts || !status) return std::nullopt;
    return Draft{*did, static_cast<uint64_t>(*author), static_cast<uint64_t>(*chan), *lang, *texts, *status};
}

// Moves a pending draft to the given status and returns true only to the caller that did it. The
// status test sits inside the UPDATE, so of two callers with the same id the second changes no row
// and gets false. Passing 'pending' as the new status would leave the draft open to another claim.
bool Db::claim_draft(int64_t id, std::string_view status) {
    std::lock_guard l(mu_);
    if (!Stmt(conn_, "UPDATE announce_drafts SET status = ?2 WHERE id = ?1 AND status = 'pending'", {id, status}).run())
        return false;
    // sqlite3_changes refers to the latest write on the connection, so it must be read while the
    // lock is still held.
    return sqlite3_changes(conn_) > 0;
}

std::optional<uint64_t> Db::cached_name(uint64_t guild_id, std::string_view kind, std::string_view name) {
    std::lock_guard l(mu_);
    Stmt s(conn_, "SELECT id FROM name_cache WHERE guild_id = ?1 AND kind = ?2 AND name = ?3", {sid(guild_id), kind, name});
    if (s.step() != SQLITE_ROW) return std::nullopt;
    auto v = s.int_col(0);
    // A row holding 0 (or a negative number) can only come from outside edits: ignore it.
    if (!v || *v <= 0) return std::nullopt;
    return static_cast<uint64_t>(*v);
}

// A repeated name within the same guild and kind replaces the stored id, so a lookup never has two
// candidates.
void Db::cache_name(uint64_t guild_id, std::string_view kind, std::string_view name, uint64_t id) {
    std::lock_guard l(mu_);
    Stmt(conn_,
         "INSERT INTO name_cache (guild_id, kind, name, id) VALUES (?1, ?2, ?3, ?4) "
         "ON CONFLICT(guild_id, kind, name) DO UPDATE SET id = ?4",
         {sid(guild_id), kind, name, sid(id)})
        .run();
}

// Only the first row per day, user and kind is kept; repeats are ignored and first_ts stays at the
// earliest recorded time.
void Db::record_gm_participant(std::string_view day, uint64_t user_id, std::string_view kind) {
    std::lock_guard l(mu_);
    Stmt(conn_, "INSERT OR IGNORE INTO gm_participants (day, user_id, kind, first_ts) VALUES (?1, ?2, ?3, ?4)",
         {day, sid(user_id), kind, now_ts()})
        .run();
}

// The table's primary key allows one 'gm' row per user and day, so this row count is also the
// number of different users.
int64_t Db::gm_count_for_day(std::string_view day) {
    std::lock_guard l(mu_);
    return count(conn_, "SELECT COUNT(*) FROM gm_participants WHERE day = ?1 AND kind = 'gm'", {day});
}

// Ranks users by the number of different days with a 'gm' row, highest first. Equal totals are
// ordered by the lower user id, which keeps the result stable between calls. Other kinds do not
// count.
std::vector<std::pair<uint64_t, int64_t>> Db::gm_ranking(int64_t limit) {
    std::lock_guard l(mu_);
    std::vector<std::pair<uint64_t, int64_t>> out;
    Stmt s(conn_,
           "SELECT user_id, COUNT(DISTINCT day) AS days FROM gm_participants "
           "WHERE kind = 'gm' GROUP BY user_id ORDER BY days DESC, user_id ASC LIMIT ?1",
           {limit});
    if (!s.valid()) return out;
    // Stops at the end of the rows or at an error, returning whatever was collected up to then.
    while (s.step() == SQLITE_ROW) {
        auto u = s.int_col(0), d = s.int_col(1);
        if (u && d) out.emplace_back(static_cast<uint64_t>(*u), *d);
    }
    return out;
}

}  // namespace zavelo_vozudida::db
