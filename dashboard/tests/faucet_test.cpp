// The faucet claim ledger: per-address, per-caller quota and cool-down rules on a real file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kelvarin_dashboard/gateway.hpp"
#include "kelvarin_ui/sql.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
namespace kd = kelvarin_dashboard;

namespace {

const std::string G(64, 'a');
const std::string G2(64, 'b');
std::string addr(char c) { return "kelv1" + std::string(40, c); }
constexpr int64_t T0 = 1'800'000'000;

// Gives each test its own claims file with the schema already in place. Times are passed in as T0
// plus an offset, so the tests can cross the cool-down and the day limit without waiting.
class Ledger : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<kd::FaucetQuota> q;
    void SetUp() override {
        const auto path = home.path() / kd::kFaucetDbFile;
        auto db = kd::FaucetQuota::connect(path);
        ASSERT_TRUE(db.has_value()) << db.error();
        // Constructing a FaucetQuota is not enough to claim: the last test shows that reserve_at
        // fails on a file without this schema.
        ASSERT_TRUE(kd::FaucetQuota::create_schema(db->get()).has_value());
        q = std::make_unique<kd::FaucetQuota>(path);
    }
    std::string reserve(const std::string& a, const std::string& ip, int64_t at, const std::string& g = G) {
        auto r = q->reserve_at(g, a, ip, at);
        return r ? "ok" : r.error();
    }
    // status|tx_hash of the live row, or "none".
    std::string row(const std::string& a, const std::string& g = G) {
        // A separate connection is opened, so the result shows what has reached the file rather
        // than something q holds in memory.
        auto db = kd::FaucetQuota::connect(q->path());
        auto st = kelvarin_ui::sql::Stmt::prepare(db->get(), "SELECT status, tx_hash FROM claims WHERE genesis=? AND address=?");
        st->bind({g, a});
        if (st->step() != SQLITE_ROW) return "none";
        return st->text_col(0).value_or("?") + "|" + st->text_col(1).value_or("null");
    }
    // Gives -1 when the query fails, so a failure cannot pass for an empty history, which is 0.
    int64_t history() {
        auto db = kd::FaucetQuota::connect(q->path());
        return kelvarin_ui::sql::one_int(db->get(), "SELECT COUNT(*) FROM claims_history", {}).value_or(-1);
    }
};

const std::string kClaimed = "address already claimed in the last 24 hours or pending manual review";

}  // namespace

TEST_F(Ledger, input_checks_come_first) {
    struct Case {
        std::string genesis, address, ip, want;
    } cases[] = {
        {"", addr('1'), "192.0.2.7", "invalid faucet genesis"},
        {std::string(64, 'A'), addr('1'), "192.0.2.7", "invalid faucet genesis"},
        {G, "kelv1" + std::string(40, 'A'), "192.0.2.7", "invalid faucet address"},
        {G, "0x" + std::string(40, '1'), "192.0.2.7", "invalid faucet address"},
        {G, addr('1'), "192.0.2.7:5000", "invalid caller IP"},
        {G, addr('1'), "", "invalid caller IP"},
    };
    for (const auto& c : cases) EXPECT_EQ(reserve(c.address, c.ip, T0, c.genesis), c.want) << c.address << " " << c.ip;
    // The two caller IP rows above use this same genesis and address, so a row here would mean
    // that a refused claim had been written.
    EXPECT_EQ(row(addr('1')), "none");
}

TEST_F(Ledger, daily_quota_and_cooldown_per_caller_address) {
    EXPECT_EQ(reserve(addr('1'), "192.0.2.7", T0), "ok");
    // The cool-down is 60 seconds with an open end: 59 seconds after the first claim is refused,
    // and exactly 60 is accepted.
    EXPECT_EQ(reserve(addr('2'), "192.0.2.7", T0 + 59), "faucet IP cooldown");
    EXPECT_EQ(reserve(addr('2'), "192.0.2.7", T0 + 60), "ok");
    q->uncertain(G, addr('1'));
    q->uncertain(G, addr('2'));
    // This is the third claim and fills the daily quota. The next attempt comes 880 seconds later,
    // well past the cool-down, so only the quota can refuse it.
    EXPECT_EQ(reserve(addr('3'), "192.0.2.7", T0 + 120), "ok");
    // Manual-review rows still count toward the quota.
    EXPECT_EQ(reserve(addr('4'), "192.0.2.7", T0 + 1000), "faucet daily IP quota exceeded");
    // Another caller, and another chain, have their own counts.
    EXPECT_EQ(reserve(addr('4'), "192.0.2.8", T0 + 1000), "ok");
    EXPECT_EQ(reserve(addr('5'), "192.0.2.7", T0 + 1000, G2), "ok");
    // Two spellings of one IPv6 address share their rows.
    EXPECT_EQ(reserve(addr('6'), "::FFFF:198.51.100.1", T0), "ok");
    EXPECT_EQ(reserve(addr('7'), "::ffff:198.51.100.1", T0 + 10), "faucet IP cooldown");
}

TEST_F(Ledger, address_rule_and_archiving_after_a_day) {
    EXPECT_EQ(reserve(addr('1'), "192.0.2.7", T0), "ok");
    // A different caller is used, so the refusal comes from the address rule and not from the
    // cool-down.
    EXPECT_EQ(reserve(addr('1'), "192.0.2.9", T0 + 100), kClaimed);
    q->completed(G, addr('1'), "h1");
    EXPECT_EQ(row(addr('1')), "confirmed|h1");
    q->uncertain(G, addr('1'));  // a confirmed row stays confirmed
    EXPECT_EQ(row(addr('1')), "confirmed|h1");
    // One second short of a day is still refused; the claim further down at exactly kFaucetDay
    // goes through.
    EXPECT_EQ(reserve(addr('1'), "192.0.2.9", T0 + kd::kFaucetDay - 1), kClaimed);
    // A day later the old row is archived, unless the caller is over its quota (then nothing moves).
    EXPECT_EQ(reserve(addr('a'), "192.0.2.9", T0 + kd::kFaucetDay - 200), "ok");
    EXPECT_EQ(reserve(addr('b'), "192.0.2.9", T0 + kd::kFaucetDay - 100), "ok");
    EXPECT_EQ(reserve(addr('c'), "192.0.2.9", T0 + kd::kFaucetDay - 30), "ok");
    EXPECT_EQ(reserve(addr('1'), "192.0.2.9", T0 + kd::kFaucetDay), "faucet daily IP quota exceeded");
    EXPECT_EQ(row(addr('1')), "confirmed|h1");
    EXPECT_EQ(history(), 0);
    EXPECT_EQ(reserve(addr('1'), "192.0.2.10", T0 + kd::kFaucetDay), "ok");
    // The fresh reservation has taken the place of the confirmed row, whose hash is no longer in
    // the live table.
    EXPECT_EQ(row(addr('1')), "reserved|null");
    EXPECT_EQ(history(), 1);
}

TEST_F(Ledger, a_released_reservation_lets_the_address_claim_again) {
    EXPECT_EQ(reserve(addr('1'), "192.0.2.7", T0), "ok");
    q->released(G, addr('1'));
    EXPECT_EQ(row(addr('1')), "none");
    // The same caller succeeds after one second, so releasing a claim also clears its cool-down.
    EXPECT_EQ(reserve(addr('1'), "192.0.2.7", T0 + 1), "ok");
    q->completed(G, addr('1'), "h");
    q->released(G, addr('1'));  // a confirmed claim is never released
    EXPECT_EQ(row(addr('1')), "confirmed|h");
}

TEST_F(Ledger, manual_review_blocks_forever_and_a_missing_file_is_harmless) {
    EXPECT_EQ(reserve(addr('1'), "192.0.2.7", T0), "ok");
    q->uncertain(G, addr('1'));
    EXPECT_EQ(row(addr('1')), "manual-review|null");
    EXPECT_EQ(reserve(addr('1'), "192.0.2.8", T0 + 10 * kd::kFaucetDay), kClaimed);

    kd::FaucetQuota fresh(home.path() / "elsewhere.sqlite3");
    // create_schema was not run for this path, so there is no claims table to update. completed
    // has no way to report that here, while reserve_at below returns an error.
    fresh.completed(G, addr('1'), "h");  // creates an empty file; the update fails silently
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere.sqlite3"));
    EXPECT_FALSE(fresh.reserve_at(G, addr('1'), "192.0.2.7", T0).has_value());
}
