/*
 * Checks the SQLite store behind the bot against real database files, a new one in a scratch
 * directory for each test. Calls go through db::Db and are judged by what later calls read back,
 * so the tests cover rules that span several calls: what a second write replaces, what it leaves
 * alone and what is counted once. Rules that depend on elapsed time are tested by editing
 * timestamps in the file rather than by waiting.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "support/bot_support.hpp"
#include "zavelo_vozudida/db.hpp"

using namespace zavelo_vozudida;

namespace {

// Moves rows of a table back in time, as the clock would have.
void age(const std::filesystem::path& file, const std::string& sql) {
    // Opens a second connection to the file while the Db under test still holds its own. Return
    // codes are ignored, so SQL that fails shows up later as a wrong count.
    sqlite3* d = nullptr;
    sqlite3_open(file.c_str(), &d);
    sqlite3_exec(d, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(d);
}

}  // namespace

TEST(Db, OpenCreatesDirectoriesAndReopens) {
    bot_test::ScratchDir dir;
    auto path = dir.path() / "a" / "b" / "bot.sqlite3";
    {
        // The block closes the first handle before the file is opened again, so the value "v" must
        // have come from disk.
        auto d = db::Db::open(path.string());
        ASSERT_TRUE(d);
        d->set_setting("k", "v");
    }
    auto d = db::Db::open(path.string());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get_setting("k"), "v");
    auto bad = db::Db::open((dir.path() / "bot.sqlite3" / "x").string());
    (void)bad;
    std::filesystem::create_directories(dir.path() / "file_parent");
    // A regular file stands where a directory would be needed, so creating the directory has to
    // fail.
    std::ofstream(dir.path() / "plain") << "x";
    auto refused = db::Db::open((dir.path() / "plain" / "db.sqlite3").string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("failed to create db directory "));
}

TEST(Db, UsersAndFlags) {
    bot_test::ScratchDir dir;
    auto d = db::Db::open((dir.path() / "b.sqlite3").string());
    d->set_verified(7, true);
    d->set_user_lang(7, "ko");
    // Comes after the flag and the language on purpose: upsert_user must not reset what is already
    // stored for user 7.
    d->upsert_user(7, 42);
    EXPECT_TRUE(d->is_verified(7));
    EXPECT_EQ(d->user_lang(7), "ko");
    d->upsert_user(8, 42);
    EXPECT_FALSE(d->user_lang(8));
    EXPECT_EQ(d->verified_count(), 1);
    // Nothing but the exact text "1" switches maintenance on; even "1 " with a trailing blank
    // leaves it off.
    for (auto v : {"0", "true", "11", "1 "}) {
        d->set_setting("maintenance", v);
        EXPECT_FALSE(d->maintenance_on()) << v;
    }
    d->set_setting("maintenance", "1");
    EXPECT_TRUE(d->maintenance_on());
}

TEST(Db, ChallengesAndStrikes) {
    bot_test::ScratchDir dir;
    auto file = dir.path() / "b.sqlite3";
    auto d = db::Db::open(file.string());
    auto first = d->create_challenge(5, "simple", "h1", 3, 300);
    // A new challenge for the same user replaces the older one, so the first id no longer finds
    // anything.
    auto second = d->create_challenge(5, "captcha", "h2", 3, 300);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(d->get_challenge(*first));
    auto c = d->get_challenge(*second);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, "captcha");
    EXPECT_EQ(d->bump_challenge_attempts(*second), 1);
    d->delete_challenge(*second);
    // Counting an attempt on a deleted challenge gives 0, which callers can tell from a real
    // count, as that starts at 1.
    EXPECT_EQ(d->bump_challenge_attempts(*second), 0);

    d->add_strike(9, "burst", "");
    d->add_strike(9, "burst", "");
    d->add_strike(9, "burst", "");
    // Strikes 1 and 2 move back 10 hours and strike 3 moves 30 hours, out of the 24-hour window.
    // The next strike therefore returns 2 + 1 = 3, not 4. The ids rely on the database being new.
    age(file, "UPDATE strikes SET ts = ts - 36000 WHERE id IN (1, 2); UPDATE strikes SET ts = ts - 108000 WHERE id = 3;");
    EXPECT_EQ(d->add_strike(9, "burst", ""), 3);
    EXPECT_EQ(d->total_strikes_24h(), 3);
}

TEST(Db, DraftsGreetingsAndSpend) {
    bot_test::ScratchDir dir;
    auto d = db::Db::open((dir.path() / "b.sqlite3").string());
    auto id = d->create_draft(1, 2, "en", "{}");
    ASSERT_TRUE(id);
    EXPECT_TRUE(d->claim_draft(*id, "posted"));
    // A draft can be claimed once. The second claim fails and the status stays "posted", so two
    // staff decisions cannot both take effect.
    EXPECT_FALSE(d->claim_draft(*id, "rejected"));
    EXPECT_EQ(d->get_draft(*id)->status, "posted");
    EXPECT_DOUBLE_EQ(d->ai_month_spend("2026-12"), 0.0);
    d->record_ai_usage(1, "2026-12", "m", 10, 10, 0.25);
    d->record_ai_usage(2, "2026-12", "m", 10, 10, 0.5);
    EXPECT_DOUBLE_EQ(d->ai_month_spend("2026-12"), 0.75);
    // Member 20 greets three times on one day and still counts once, so that day has two members.
    // The ranking counts days: member 30 has two, members 10 and 20 one each.
    d->record_gm_participant("2026-12-01", 20, "gm");
    d->record_gm_participant("2026-12-01", 20, "gm");
    d->record_gm_participant("2026-12-01", 20, "gn");
    d->record_gm_participant("2026-12-01", 10, "gm");
    d->record_gm_participant("2026-12-02", 30, "gm");
    d->record_gm_participant("2026-12-03", 30, "gm");
    EXPECT_EQ(d->gm_count_for_day("2026-12-01"), 2);
    auto r = d->gm_ranking(5);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (std::pair<uint64_t, int64_t>{30, 2}));
    EXPECT_EQ(r[1].first, 10u);  // tie on days: smaller id first
    d->cache_name(1, "channel", "welcome", 55);
    d->cache_name(1, "channel", "welcome", 56);
    EXPECT_EQ(d->cached_name(1, "channel", "welcome"), 56u);
    // Ids below 2^63 come back unchanged.
    d->cache_name(1, "role", "Member", (1ULL << 63) - 1);
    // 2^63 - 1 is the largest value SQLite's signed 64-bit integer can hold.
    EXPECT_EQ(d->cached_name(1, "role", "Member"), (1ULL << 63) - 1);
}
