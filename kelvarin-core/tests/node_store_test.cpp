#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "kelvarin_core/store.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace st = kelvarin_core::store;
using kelvarin_core::json::Json;
using kelvarin_core::json::Object;
using kelvarin_fixture::TempDir;

namespace {

// Runs SQL on the store's own connection, for tests that inspect or damage rows.
void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
}

std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            row.emplace_back(t ? t : "");
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
}

std::string one(sqlite3* db, const std::string& sql) {
    auto r = rows(db, sql);
    return r.empty() ? "<none>" : r[0][0];
}

struct StoreFixture : ::testing::Test {
    TempDir dir;
    st::NodeStore store = open();
    Json chain = kelvarin_fixture::make_chain(20);

    st::NodeStore open() {
        auto s = st::NodeStore::open(dir / "data/chain.kv.sqlite3");
        EXPECT_TRUE(s.has_value()) << s.error().message;
        return std::move(*s);
    }
    void append(int blocks, int changes = 3) {
        for (int i = 0; i < blocks; ++i) {
            auto step = kelvarin_fixture::extend(chain, changes);
            auto r = store.append_block(step.block, step.prev_state, step.new_state);
            ASSERT_TRUE(r.has_value()) << r.error().message;
        }
    }
    sqlite3* db() { return store.connection(); }
};

}  // namespace

TEST_F(StoreFixture, appended_chain_reloads_equal_after_reopen) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    append(20);
    store = open();
    auto loaded = st::load_kv_conn(store.connection());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, chain);
    EXPECT_EQ(loaded->canonical(), chain.canonical());

    auto tip = store.tip();
    ASSERT_TRUE(tip.has_value());
    EXPECT_TRUE(tip->height == 20);
    EXPECT_EQ(tip->hash, kelvarin_fixture::tip_hash(chain));
}

TEST_F(StoreFixture, schema_is_six_tables_in_wal_with_full_sync) {
    EXPECT_EQ(rows(db(), "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"blocks", "CREATE TABLE blocks (height INTEGER PRIMARY KEY, block BLOB NOT NULL)"},
                  {"heights", "CREATE TABLE heights (height INTEGER PRIMARY KEY, state_root TEXT NOT NULL)"},
                  {"meta", "CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)"},
                  {"state_fields", "CREATE TABLE state_fields (field TEXT PRIMARY KEY, kind TEXT NOT NULL)"},
                  {"state_kv",
                   "CREATE TABLE state_kv (field TEXT NOT NULL, key TEXT NOT NULL,\n"
                   "                                     value BLOB NOT NULL, PRIMARY KEY(field, key))"},
                  {"state_scalar", "CREATE TABLE state_scalar (field TEXT PRIMARY KEY, value BLOB NOT NULL)"},
              }));
    EXPECT_EQ(one(db(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(one(db(), "PRAGMA synchronous"), "2");  // FULL
    EXPECT_EQ(one(db(), "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(one(db(), "SELECT count(*) FROM meta"), "0");
}

TEST_F(StoreFixture, import_writes_meta_values_and_rows_in_their_encodings) {
    chain.as_object_mut()->erase("origin");
    ASSERT_TRUE(store.import_chain(chain).has_value());
    auto meta = rows(db(), "SELECT key, CAST(value AS TEXT) FROM meta ORDER BY key");
    std::map<std::string, std::string> m;
    for (auto& r : meta) m[r[0]] = r[1];
    EXPECT_EQ(m["format"], "\"chain-store-v1\"");
    EXPECT_EQ(m["genesis"], chain.get("genesis")->canonical());
    EXPECT_EQ(m["origin"], "null");
    EXPECT_EQ(m["total_supply"], "20000000");
    EXPECT_EQ(m["tip_height"], "0");
    EXPECT_EQ(m["tip_hash"], "\"" + kelvarin_fixture::tip_hash(chain) + "\"");
    EXPECT_EQ(one(db(), "SELECT kind FROM state_fields WHERE field='fee_pool'"), "scalar");
    EXPECT_EQ(one(db(), "SELECT CAST(value AS TEXT) FROM state_scalar WHERE field='validators'"),
              R"(["v0","v1","v2","v3"])");
    EXPECT_EQ(one(db(), "SELECT kind FROM state_fields WHERE field='policies'"), "map");
    EXPECT_EQ(one(db(), "SELECT count(*) FROM state_kv WHERE field='policies'"), "0");
    EXPECT_EQ(one(db(), "SELECT count(*) FROM state_kv WHERE field='balances'"), "20");
    EXPECT_EQ(one(db(), "SELECT typeof(value) FROM state_kv LIMIT 1"), "blob");

    // The origin member is left out when its meta value is null.
    auto loaded = st::load_kv_conn(db());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, chain);
}

TEST_F(StoreFixture, append_writes_only_the_rows_that_changed) {
    Json big = kelvarin_fixture::make_chain(2000);
    chain = big;
    ASSERT_TRUE(store.import_chain(chain).has_value());
    append(1);  // height 1 brings in fields that the next block keeps
    const int before = sqlite3_total_changes(db());
    auto step = kelvarin_fixture::extend(chain, 3);  // height 2
    ASSERT_TRUE(store.append_block(step.block, step.prev_state, step.new_state).has_value());
    const int written = sqlite3_total_changes(db()) - before;
    // block + heights + 2 tip meta rows; balances: 6 entries, nonces: 3 entries, ephemeral: 1
    // (re-inserted after vanishing at height 1), flip: scalar row, kind and the old map rows
    // removed; plus one kind upsert per map field (balances, nonces, policies, ephemeral).
    EXPECT_LE(written, 4 + 6 + 3 + 1 + 4 + 5);
    EXPECT_GE(written, 4 + 6 + 3);

    auto loaded = st::load_kv_conn(db());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, chain);
}

TEST_F(StoreFixture, state_fields_change_kind_appear_and_vanish) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    struct Case {
        Json next;
        std::map<std::string, std::string> kinds;
    };
    Json base = *chain.get("state");
    auto with = [&](std::initializer_list<std::pair<const std::string, Json>> fields) {
        Json s = base;
        for (auto& [k, v] : fields) s.set(k, v);
        return s;
    };
    Json dropped = base;
    dropped.as_object_mut()->erase("fee_pool");
    dropped.as_object_mut()->erase("balances");
    const std::vector<Case> cases = {
        {with({{"fee_pool", Json(Object{{"a", Json(1)}})}}), {{"fee_pool", "map"}, {"validators", "scalar"}}},
        {with({{"fee_pool", Json(7)}, {"balances", Json::object()}}), {{"fee_pool", "scalar"}, {"balances", "map"}}},
        {with({{"policies", Json("off")}, {"fresh", Json::object()}}), {{"policies", "scalar"}, {"fresh", "map"}}},
        {dropped, {{"fee_pool", "<none>"}, {"balances", "<none>"}}},
    };
    Json prev = base;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Json& next = cases[i].next;
        Json block = kelvarin_fixture::make_block(kelvarin_fixture::tip_hash(chain), i + 1, next);
        auto r = store.append_block(block, prev, next);
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
        chain.get_mut("blocks")->as_list_mut()->push_back(block);
        chain.set("state", next);
        for (auto& [field, kind] : cases[i].kinds) {
            EXPECT_EQ(one(db(), "SELECT kind FROM state_fields WHERE field='" + field + "'"), kind) << i << field;
        }
        auto loaded = st::load_kv_conn(db());
        ASSERT_TRUE(loaded.has_value()) << i << ": " << loaded.error().message;
        EXPECT_EQ(*loaded->get("state"), next) << i;
        prev = next;
    }
    EXPECT_EQ(one(db(), "SELECT count(*) FROM state_kv WHERE field IN ('balances','fee_pool')"), "0");
    EXPECT_EQ(one(db(), "SELECT count(*) FROM state_scalar WHERE field IN ('balances','fee_pool','policies')"), "0");
    EXPECT_EQ(one(db(), "SELECT kind FROM state_fields WHERE field='policies'"), "map");
}

TEST_F(StoreFixture, append_refusals_write_nothing) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    Json state = *chain.get("state");
    const std::string genesis_hash = kelvarin_fixture::tip_hash(chain);
    struct Case {
        const char* name;
        Json block;
        std::string message;
    };
    Json no_parent = kelvarin_fixture::make_block(genesis_hash, 1, state);
    no_parent.as_object_mut()->erase("parent_hash");
    const std::vector<Case> cases = {
        {"two above the tip, right parent", kelvarin_fixture::make_block(genesis_hash, 2, state),
         "append height does not extend the stored tip"},
        {"no height", Json(Object{{"parent_hash", Json(genesis_hash)}}), "append height does not extend the stored tip"},
        {"wrong parent", kelvarin_fixture::make_block(std::string(64, 'a'), 1, state),
         "append parent does not match the stored tip"},
        {"parent not a string", no_parent, "append parent does not match the stored tip"},
    };
    const int before = sqlite3_total_changes(db());
    for (const auto& c : cases) {
        auto r = store.append_block(c.block, state, state);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_EQ(sqlite3_total_changes(db()), before);

    // A statement failing inside the transaction rolls every row of the append back.
    exec(db(), "INSERT INTO heights(height, state_root) VALUES (1, 'x')");
    Json next = kelvarin_fixture::next_state(state, 1);
    auto r = store.append_block(kelvarin_fixture::make_block(genesis_hash, 1, next), state, next);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("KV append failed: ", 0), 0u) << r.error().message;
    EXPECT_EQ(one(db(), "SELECT count(*) FROM blocks"), "0");
    EXPECT_EQ(one(db(), "SELECT CAST(value AS TEXT) FROM meta WHERE key='tip_height'"), "0");
    auto loaded = st::load_kv_conn(db());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded->get("state"), state);
}

TEST_F(StoreFixture, first_block_on_a_store_without_genesis_expects_empty_parent) {
    Json state = *chain.get("state");
    Json first = kelvarin_fixture::make_block("", 1, state);
    auto r = store.append_block(first, Json(), state);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // A block without a hash leaves an empty tip hash, which the next parent must then match.
    Json headless = kelvarin_fixture::make_block(*first.get("hash")->as_str(), 2, state);
    headless.as_object_mut()->erase("hash");
    r = store.append_block(headless, state, state);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto tip = store.tip();
    EXPECT_TRUE(tip->height == 2);
    EXPECT_EQ(tip->hash, "");
    r = store.append_block(kelvarin_fixture::make_block("", 3, state), state, state);
    EXPECT_TRUE(r.has_value()) << r.error().message;
}

TEST_F(StoreFixture, failed_import_leaves_previous_contents) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    append(3);
    Json twice = chain;
    auto& blocks = *twice.get_mut("blocks")->as_list_mut();
    blocks.push_back(blocks.back());
    auto r = store.import_chain(twice);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("KV import failed: ", 0), 0u) << r.error().message;
    auto loaded = st::load_kv_conn(db());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, chain);
    EXPECT_FALSE(sqlite3_get_autocommit(db()) == 0);
}

TEST_F(StoreFixture, import_tip_is_block_count_and_meta_get_of_unknown_key_is_none) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    append(2);
    Json renumbered = chain;
    renumbered.get_mut("blocks")->as_list_mut()->at(1).set("height", Json(9));
    ASSERT_TRUE(store.import_chain(renumbered).has_value());
    auto tip = store.tip();
    EXPECT_TRUE(tip->height == 2);
    auto loaded = st::load_kv_conn(db());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "non-sequential block heights in store");

    auto none = store.meta_get("never-written");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(StoreFixture, failed_commit_is_rolled_back_and_store_stays_writable) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    // A deferred foreign key is only checked at COMMIT, which then fails and leaves the
    // transaction open unless the store ends it.
    exec(db(), "PRAGMA foreign_keys=ON");
    exec(db(), "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY)");
    exec(db(),
         "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    auto r = store.in_transaction([&]() -> kelvarin_core::Result<void> {
        exec(db(), "INSERT INTO child VALUES (42)");
        return store.meta_set("probe", Json(1));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "KV commit failed: FOREIGN KEY constraint failed");
    EXPECT_NE(sqlite3_get_autocommit(db()), 0) << "transaction left open";
    auto probe = store.meta_get("probe");
    ASSERT_TRUE(probe.has_value());
    EXPECT_FALSE(probe->has_value());

    append(1);
    // Another connection can take the write lock: none is left behind.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.connection() ? sqlite3_db_filename(db(), "main") : "", &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(one(other, "SELECT count(*) FROM blocks"), "1");
    sqlite3_close(other);
}

TEST_F(StoreFixture, body_failure_rolls_back_and_returns_its_error) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    auto r = store.in_transaction([&]() -> kelvarin_core::Result<int> {
        if (auto w = store.meta_set("probe", Json(1)); !w) return std::unexpected(w.error());
        return kelvarin_core::err("body refused");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "body refused");
    EXPECT_FALSE(store.meta_get("probe")->has_value());
}

TEST(NodeStoreOpen, refuses_unusable_paths) {
    TempDir dir;
    {
        std::ofstream(dir / "file") << "x";
    }
    auto r = st::NodeStore::open(dir / "file/sub/chain.kv.sqlite3");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("cannot create " + (dir / "file/sub").string() + ": ", 0), 0u)
        << r.error().message;

    std::filesystem::create_directory(dir / "a-directory");
    r = st::NodeStore::open(dir / "a-directory");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("cannot open KV store: ", 0), 0u) << r.error().message;

    {
        std::ofstream(dir / "garbage.sqlite3") << std::string(4096, 'g');
    }
    r = st::NodeStore::open(dir / "garbage.sqlite3");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("KV pragma failed: ", 0), 0u) << r.error().message;
}

TEST(NodeStoreOpen, waits_for_a_lock_held_by_another_connection) {
    TempDir dir;
    const auto path = dir / "chain.kv.sqlite3";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // Switching the file to the write-ahead log needs the lock the other connection holds.
    auto store = st::NodeStore::open(path);
    release.join();
    sqlite3_close(other);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_EQ(one(store->connection(), "PRAGMA journal_mode"), "wal");
}

TEST_F(StoreFixture, a_run_of_blocks_is_stored_whole_or_not_at_all) {
    ASSERT_TRUE(store.import_chain(chain).has_value());
    std::vector<kelvarin_fixture::Step> steps;
    for (int i = 0; i < 5; ++i) steps.push_back(kelvarin_fixture::extend(chain, 3));
    auto run = [&](size_t count, const Json* replace_third) {
        std::vector<st::NodeStore::BlockAppend> appends;
        for (size_t i = 0; i < count; ++i)
            appends.push_back({i == 2 && replace_third ? *replace_third : steps[i].block, steps[i].prev_state,
                               steps[i].new_state});
        return store.append_blocks(appends);
    };
    // The third block does not extend the second: the two before it are not kept either.
    Json stray = steps[2].block;
    stray.set("parent_hash", Json(std::string(64, 'a')));
    auto refused = run(5, &stray);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "append parent does not match the stored tip");
    EXPECT_EQ(one(db(), "SELECT count(*) FROM blocks"), "0");
    // The whole run goes in and reads back as the chain appended block by block.
    auto stored = run(5, nullptr);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    store = open();
    auto loaded = st::load_kv_conn(store.connection());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, chain);
    EXPECT_EQ(store.tip()->height, 5);
}
