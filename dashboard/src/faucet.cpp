// The faucet's claim ledger: one SQLite file, opened afresh for every operation.
#include <arpa/inet.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>

#include "kelvarin_dashboard/gateway.hpp"
#include "kelvarin_ui/sql.hpp"

namespace kelvarin_dashboard {

namespace sql = kelvarin_ui::sql;

namespace {

// The primary key allows one live claim per genesis and address, which is what makes a second
// concurrent reservation fail. claims_history has no key, so the same address can be archived
// there many times. The index matches the per-IP count in reserve_at. IF NOT EXISTS lets the whole
// text run again on an existing file.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS claims(genesis TEXT NOT NULL, address TEXT NOT NULL, ip TEXT NOT NULL, "
    "created INTEGER NOT NULL, status TEXT NOT NULL, tx_hash TEXT, PRIMARY KEY(genesis, address));"
    "CREATE INDEX IF NOT EXISTS claims_ip_idx ON claims(genesis, ip, created);"
    "CREATE TABLE IF NOT EXISTS claims_history(genesis TEXT NOT NULL, address TEXT NOT NULL, ip TEXT NOT NULL, "
    "created INTEGER NOT NULL, status TEXT NOT NULL, tx_hash TEXT);";

// An empty string passes, so callers have to check the length as well.
bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

using Fail = std::unexpected<std::string>;

// For statements whose rows nobody reads. A bind failure takes its text from the connection, so
// the message has to be fetched before another call on db replaces it.
std::expected<void, std::string> run(sqlite3* db, std::string_view text, const std::vector<sql::Param>& params) {
    auto st = sql::Stmt::prepare(db, text);
    if (!st) return Fail(st.error());
    if (!st->bind(params)) return Fail(sql::errmsg(db));
    return st->run();
}

// Rolls back unless committed.
struct Txn {
    // Borrowed, not owned. A Txn must be declared after the handle it uses, so that it is
    // destroyed first and the rollback still has an open connection.
    sqlite3* db;
    bool done = false;
    ~Txn() {
        if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

}  // namespace

// Rewrites an address in its canonical spelling, trying IPv4 first and then IPv6, so that one
// caller counts as one key in the ledger. For example "2001:DB8:0:0:0:0:0:1" becomes
// "2001:db8::1". Text that is neither kind gives nullopt.
std::optional<std::string> normal_ip(std::string_view text) {
    const std::string s(text);
    char buf[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string(buf);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::string(buf);
    return std::nullopt;
}

void FaucetQuota::DbDeleter::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// Each ledger operation gets its own connection from here. The file is created if absent, but the
// tables are not: create_schema has to run once before the first claim.
std::expected<FaucetQuota::Db, std::string> FaucetQuota::connect(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Wrapped before rc is looked at, because SQLite can hand back a handle even when opening
    // fails, and that handle still has to be closed.
    Db db(raw);
    if (rc != SQLITE_OK) return Fail(raw ? sql::errmsg(raw) : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 4000);
    auto st = sql::Stmt::prepare(raw, "PRAGMA journal_mode=WAL");
    if (!st) return Fail(st.error());
    if (const int s = st->step(); s != SQLITE_ROW && s != SQLITE_DONE) return Fail(sql::errmsg(raw));
    return db;
}

std::expected<void, std::string> FaucetQuota::create_schema(sqlite3* db) { return sql::exec(db, kSchema); }

std::expected<void, std::string> FaucetQuota::reserve(const std::string& genesis, const std::string& address,
                                                      const std::string& ip) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 is clamped to 0, which keeps negative times out of the ledger.
    return reserve_at(genesis, address, ip, secs < 0 ? 0 : int64_t(secs));
}

// Takes the time as a parameter, so the day and cooldown rules depend on the argument and not on
// the clock. The address checks come down to 5 characters of prefix plus 40 hex digits, 45 in all.
// Input is refused before the lock is taken or the file opened.
std::expected<void, std::string> FaucetQuota::reserve_at(const std::string& genesis, const std::string& address,
                                                         const std::string& ip_text, int64_t now) {
    if (genesis.size() != 64 || !lower_hex(genesis)) return Fail("invalid faucet genesis");
    if (address.size() != 45 || !address.starts_with("kelv1") || !lower_hex(std::string_view(address).substr(5)))
        return Fail("invalid faucet address");
    const auto ip = normal_ip(ip_text);
    if (!ip) return Fail("invalid caller IP");

    std::lock_guard lock(mu_);
    auto db = connect(path_);
    if (!db) return Fail(db.error());
    sqlite3* d = db->get();
    // IMMEDIATE takes the write lock at once. A plain BEGIN would let another process write
    // between the checks below and the INSERT, and mu_ covers just this object.
    if (auto r = sql::exec(d, "BEGIN IMMEDIATE"); !r) return Fail(r.error());
    Txn txn{d};

    if (auto st = sql::Stmt::prepare(d, "SELECT status,created FROM claims WHERE genesis=? AND address=?");
        st && st->bind({genesis, address}) && st->step() == SQLITE_ROW) {
        const auto status = st->text_col(0).value_or("");
        // A missing time counts as now, giving an age of 0, so the address stays refused.
        const auto created = st->int_col(1).value_or(now);
        // Only a confirmed claim that is at least kFaucetDay old makes room for a new one. A row
        // still "reserved" or in "manual-review" blocks the address however old it is.
        if (!(status == "confirmed" && now - created >= kFaucetDay))
            return Fail("address already claimed in the last 24 hours or pending manual review");
        // Archive first, then delete: the primary key would reject the new row while the old one
        // stands. Both steps belong to the open transaction, so a refusal by the IP rules below
        // puts the old claim back.
        if (auto r = run(d, "INSERT INTO claims_history SELECT genesis,address,ip,created,status,tx_hash FROM claims "
                            "WHERE genesis=? AND address=?", {genesis, address}); !r)
            return r;
        if (auto r = run(d, "DELETE FROM claims WHERE genesis=? AND address=?", {genesis, address}); !r) return r;
    }

    // Counts rows of every status, so claims that are pending or under review also use up the
    // quota of their IP.
    auto count = sql::Stmt::prepare(d, "SELECT COUNT(*),MAX(created) FROM claims WHERE genesis=? AND ip=? AND created>=?");
    if (!count) return Fail(count.error());
    if (!count->bind({genesis, *ip, now - kFaucetDay})) return Fail(sql::errmsg(d));
    if (count->step() != SQLITE_ROW) return Fail(sql::errmsg(d));
    const int64_t n = count->int_col(0).value_or(0);
    // MAX over no rows is NULL. newest is then empty and the cooldown is skipped for an IP with no
    // recent claim.
    const std::optional<int64_t> newest = count->is_null(1) ? std::nullopt : count->int_col(1);
    if (n >= daily_quota_) return Fail("faucet daily IP quota exceeded");
    // With a cooldown_ of 60 and the newest claim at 1000, a request at 1059 is refused (59 < 60)
    // and one at 1060 passes.
    if (newest && now - *newest < cooldown_) return Fail("faucet IP cooldown");

    // Written before any payment, so the address is held while the transaction is made. completed,
    // uncertain or released settles the row afterwards.
    if (auto r = run(d, "INSERT INTO claims(genesis,address,ip,created,status) VALUES (?,?,?,?,?)",
                     {genesis, address, *ip, now, std::string("reserved")}); !r)
        return r;
    if (auto r = sql::exec(d, "COMMIT"); !r) return Fail(r.error());
    // Set after COMMIT has succeeded; a failed commit therefore still ends in a rollback.
    txn.done = true;
    return {};
}

namespace {

// A ledger write after the claim was decided: its failure cannot change the answer any more, so it
// is written to the log for the operator.
void logged(std::string_view what, std::expected<void, std::string> r) {
    if (!r) std::cerr << "faucet ledger: " << what << " failed: " << r.error() << "\n";
}

}  // namespace

// Leaves created alone, so the waiting day runs from the reservation and not from the payment.
void FaucetQuota::completed(const std::string& genesis, const std::string& address, const std::string& tx_hash) {
    std::lock_guard lock(mu_);
    auto db = connect(path_);
    if (!db) return logged("confirming a paid claim", std::unexpected(db.error()));
    logged("confirming a paid claim", run(db->get(), "UPDATE claims SET status=?,tx_hash=? WHERE genesis=? AND address=?",
                                          {std::string("confirmed"), tx_hash, genesis, address}));
}

// Touches a row only while it is "reserved", so a confirmed claim cannot be downgraded. The marked
// row then blocks its address with no time limit, since reserve_at reopens confirmed claims alone.
void FaucetQuota::uncertain(const std::string& genesis, const std::string& address) {
    std::lock_guard lock(mu_);
    auto db = connect(path_);
    if (!db) return logged("marking a claim for review", std::unexpected(db.error()));
    logged("marking a claim for review", run(db->get(), "UPDATE claims SET status=? WHERE genesis=? AND address=? AND status=?",
                                             {std::string("manual-review"), genesis, address, std::string("reserved")}));
}

// Deleting the row frees the address and also gives the IP its quota place back. The status
// condition keeps confirmed and manual-review rows from being removed.
void FaucetQuota::released(const std::string& genesis, const std::string& address) {
    std::lock_guard lock(mu_);
    auto db = connect(path_);
    if (!db) return logged("releasing an unpaid claim", std::unexpected(db.error()));
    logged("releasing an unpaid claim", run(db->get(), "DELETE FROM claims WHERE genesis=? AND address=? AND status=?",
                                            {genesis, address, std::string("reserved")}));
}

}  // namespace kelvarin_dashboard
