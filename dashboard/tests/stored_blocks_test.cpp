// A chain served from a node's block store, where the dashboard keeps only the newest blocks whole,
// answers every read route exactly as the same chain served whole from chain.json.
#include <gtest/gtest.h>

#include "kelvarin_core/store/node_store.hpp"
#include <sqlite3.h>

#include "kelvarin_ui/sql.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_dashboard::Dashboard;
using kelvarin_dashboard::Query;
using kelvarin_dashboard::VerifiedCache;

namespace {

void write_store(const fs::path& dir, const Json& chain) {
    fs::create_directories(dir);
    auto store = kelvarin_core::store::NodeStore::open(dir / "chain.kv.sqlite3");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    auto done = store->import_chain(chain);
    ASSERT_TRUE(done.has_value()) << done.error().message;
}

std::unique_ptr<Dashboard> dashboard_on(const fs::path& home, const Json& chain) {
    auto d = std::make_unique<Dashboard>();
    d->cache = std::make_shared<VerifiedCache>(home, genesis_hash(chain), 0);
    d->consensus = "bft";
    return d;
}

// The answer's text, with the sampling clock left out (two reads never share it).
std::string answer(const Dashboard& d, std::string_view path, const Query& q = {}) {
    auto r = d.api(path, q);
    if (!r) return err_of(r);
    if (r->get("sampled_at")) r->insert("sampled_at", "");
    return dump(*r);
}

size_t stubs_held(const Dashboard& d) {
    auto snap = d.cache->read();
    EXPECT_TRUE(snap.has_value());
    size_t n = 0;
    for (const Json& b : *(*snap)->chain->get("blocks")->as_list()) n += kelvarin_dashboard::is_stub(b);
    return n;
}

const Json& block_of(const Json& chain, size_t height) { return (*chain.get("blocks")->as_list())[height - 1]; }

std::string hash_at(const Json& chain, size_t height) { return *block_of(chain, height).get("hash")->as_str(); }

std::string tx_id(const Json& chain, size_t height, size_t i) {
    return kelvarin_core::json::digest((*block_of(chain, height).get("transactions")->as_list())[i]);
}

// Every route that reads blocks, at old heights, recent heights and across the boundary.
std::vector<std::pair<std::string, Query>> requests(const Json& chain, size_t height) {
    const std::string funder = *block_of(chain, 1).get("transactions")->as_list()->front().get("sender")->as_str();
    std::vector<std::pair<std::string, Query>> out = {
        {"/api/overview", {}},
        {"/api/status", {}},
        {"/api/health", {}},
        {"/api/blocks", {}},
        {"/api/blocks", {{"page", {"2"}}, {"limit", {"7"}}}},
        {"/api/blocks", {{"page", {"1"}}, {"limit", {"100"}}}},
        {"/api/transactions", {}},
        {"/api/transactions", {{"page", {"3"}}, {"limit", {"9"}}}},
        {"/api/transactions", {{"page", {"1"}}, {"limit", {"100"}}}},
        {"/api/transactions", {{"page", {"1000"}}}},
        {"/api/wallet/history/" + funder, {}},
        {"/api/wallet/history/" + test_chain::recipient(3 * 1000 + 1), {}},
        {"/api/wallet/history/" + test_chain::recipient(999999), {}},
        {"/api/account/" + test_chain::recipient(2 * 1000), {}},
        {"/api/parallel", {}},
        {"/api/parallel/2", {}},
        {"/api/parallel/" + std::to_string(height), {}},
        {"/api/proof/3/1", {}},
        {"/api/proof/" + std::to_string(height) + "/0", {}},
        {"/api/proof/3/2", {}},
        {"/api/search", {{"q", {"4"}}}},
        {"/api/search", {{"q", {hash_at(chain, 2)}}}},
        {"/api/search", {{"q", {hash_at(chain, height)}}}},
        {"/api/search", {{"q", {tx_id(chain, 5, 1)}}}},
        {"/api/search", {{"q", {std::string(64, 'a')}}}},
        {"/api/tx/" + std::string(64, 'b'), {}},
        {"/api/block/" + std::string(64, 'c'), {}},
    };
    for (size_t h : {size_t(1), size_t(6), height - 1, height}) {
        out.push_back({"/api/block/" + std::to_string(h), {}});
        out.push_back({"/api/block/" + hash_at(chain, h), {}});
        out.push_back({"/api/tx/" + tx_id(chain, h, 0), {}});
    }
    return out;
}

TEST(StoredBlocks, a_chain_held_as_stubs_answers_every_route_as_the_whole_chain) {
    auto t = chain_of(24);
    TempHome whole_home, store_home;
    write_chain(whole_home.path(), t.chain);
    write_store(store_home.path(), t.chain);
    auto whole = dashboard_on(whole_home.path(), t.chain);
    auto stored = dashboard_on(store_home.path(), t.chain);

    for (size_t height : {size_t(24), size_t(31)}) {
        if (height != 24) {
            // Blocks arriving one rebuild later are verified alone, indexed and retired in turn.
            grow(t, height - 24);
            write_chain(whole_home.path(), t.chain);
            write_store(store_home.path(), t.chain);
        }
        EXPECT_EQ(stubs_held(*whole), 0u);
        EXPECT_EQ(stubs_held(*stored), height - kelvarin_dashboard::kWholeBlocks);
        for (const auto& [path, q] : requests(t.chain, height)) {
            std::string label = path;
            for (const auto& [k, v] : q) label += " " + k + "=" + v.front();
            EXPECT_EQ(answer(*stored, path, q), answer(*whole, path, q)) << label << " at height " << height;
        }
    }
    EXPECT_EQ(stored->cache->whole_verifications(), 1u);
}

TEST(StoredBlocks, an_old_block_changed_in_the_store_after_verification_is_not_served) {
    const struct {
        const char* what;
        const char* sql;
    } cases[] = {
        {"another height's block", "UPDATE blocks SET block = (SELECT block FROM blocks WHERE height = 3) WHERE height = 2"},
        {"a transaction changed under the same header",
         "UPDATE blocks SET block = CAST(json_set(CAST(block AS TEXT), '$.transactions[1].amount', 4) AS BLOB) "
         "WHERE height = 2"},
        {"a certificate cut short", "UPDATE blocks SET block = CAST(json_remove(CAST(block AS TEXT), '$.certificate[0]') AS BLOB) "
         "WHERE height = 2"},
    };
    auto t = chain_of(12);
    for (const auto& c : cases) {
        TempHome home;
        write_store(home.path(), t.chain);
        auto d = dashboard_on(home.path(), t.chain);
        ASSERT_EQ(answer(*d, "/api/block/2").substr(0, 1), "{") << c.what;
        {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open((home.path() / "chain.kv.sqlite3").c_str(), &raw), SQLITE_OK);
            kelvarin_ui::sql::Db db(raw);
            ASSERT_EQ(sqlite3_exec(db.get(), c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
        }
        EXPECT_EQ(answer(*d, "/api/block/2"), "typed:ValueError") << c.what;
        EXPECT_EQ(answer(*d, "/api/tx/" + tx_id(t.chain, 2, 0)), "typed:ValueError") << c.what;
        EXPECT_EQ(answer(*d, "/api/proof/2/0"), "typed:ValueError") << c.what;
        // Blocks the store still holds unchanged are served as before.
        EXPECT_EQ(answer(*d, "/api/block/3").substr(0, 1), "{") << c.what;
    }
}

}  // namespace
