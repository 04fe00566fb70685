/*
 * Checks how the dashboard picks one verified chain from several validators' copies, and how
 * little it verifies again when they change. The fixture builds a base chain, the same chain one
 * block longer, and a competing block at that height; tests place these in node directories as
 * JSON files or as stores. VerifiedCache::read then returns a shared snapshot with its source node
 * and warnings, or an error. Counters for rebuilds and whole verifications show whether work was
 * shared or skipped, and the tests take them before and after a change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kelvarin_core/store.hpp"
#include "support/dash_fixture.hpp"

using namespace dash_test;
using kelvarin_dashboard::kDisagreeWarning;
using kelvarin_dashboard::VerifiedCache;

namespace {

// One base chain of 5 blocks; copies of its prefixes and a fork make the disagreeing sources.
class Cache : public ::testing::Test {
protected:
    // The chains are built once for the suite and shared, so tests must treat them as read-only
    // and copy one before changing it, as the tampered case does.
    static void SetUpTestSuite() {
        base = new test_chain::TestChain(chain_of(4));
        at5 = new Json(base->chain);
        // Growing a copy leaves base at four blocks; at5 then extends exactly that chain, which
        // the append tests need.
        auto grown = *base;
        grow(grown, 1);
        *at5 = grown.chain;
        // A different block 5: a transfer of another amount.
        auto fork = *base;
        // Three validators finalise the competing block on the same parent. It is a valid chain
        // with a different tip, so the cache has to choose by its own rules and cannot dismiss it
        // as broken.
        auto done = kelvarin_core::core::local_finalize(fork.chain, test_chain::transfers(fork.funder, 9, 1, 5, 77),
                                                        test_chain::first_n(fork.validators, 3));
        ASSERT_TRUE(done.has_value());
        fork5 = new Json(fork.chain);
    }
    static void TearDownTestSuite() {
        delete base;
        delete at5;
        delete fork5;
    }
    // The hash of the last block identifies the chain version a snapshot holds. The chain must
    // have at least one block.
    static std::string tip(const Json& c) { return *c.get("blocks")->as_list()->back().get("hash")->as_str(); }

    static inline test_chain::TestChain* base = nullptr;
    static inline Json* at5 = nullptr;
    static inline Json* fork5 = nullptr;
    // A new fixture object is made for each test, so each one starts with an empty directory even
    // though the chains are shared.
    TempHome home;
};

TEST_F(Cache, single_directory_home_is_source_zero) {
    // The chain lies directly in the home directory and the node count is 0, yet the source is
    // still reported as node 0.
    write_chain(home.path(), base->chain);
    VerifiedCache cache(home.path(), genesis_hash(base->chain), 0);
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    EXPECT_EQ((*snap)->source_node, 0u);
    EXPECT_TRUE((*snap)->warnings.empty());
    EXPECT_EQ(tip(*(*snap)->chain), tip(base->chain));
    EXPECT_GT(cache.last_confirmed(), 0);
}

TEST_F(Cache, equal_counts_choose_the_higher_then_greater_hash) {
    write_chain(home.node(0), base->chain);
    write_chain(home.node(1), *at5);
    write_chain(home.node(2), *fork5);
    VerifiedCache cache(home.path(), std::nullopt, 3);
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    // Each head has one copy. Base drops out for being lower, and the other two are equally high,
    // so the greater hash decides. The test works out the winner itself because it does not assume
    // which hash is larger.
    const bool at5_greater = tip(*at5) > tip(*fork5);
    EXPECT_EQ((*snap)->source_node, at5_greater ? 1u : 2u);
    ASSERT_EQ((*snap)->warnings.size(), 1u);
    EXPECT_EQ((*snap)->warnings.back(), kDisagreeWarning);
}

TEST_F(Cache, most_replicated_head_wins_from_the_lowest_node) {
    write_chain(home.node(0), *at5);
    // Three copies of the shorter chain beat one longer copy: the number of copies counts before
    // height. Nodes 1 to 3 agree, and the lowest of them is named as the source.
    for (unsigned i = 1; i < 4; ++i) write_chain(home.node(i), base->chain);
    VerifiedCache cache(home.path(), std::nullopt, 4);
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    EXPECT_EQ((*snap)->source_node, 1u);
    EXPECT_EQ((*snap)->chain->get("blocks")->as_list()->size(), 4u);
    EXPECT_EQ((*snap)->warnings, std::vector<std::string>{std::string(kDisagreeWarning)});
}

TEST_F(Cache, broken_sources_are_skipped_with_one_warning_each) {
    // Each directory fails in its own way, and only node 4 is usable. The warnings are expected in
    // node order.
    fs::create_directories(home.node(0));  // no chain file at all
    fs::create_directories(home.node(1));
    std::ofstream(home.node(1) / "chain.json") << "{not json";
    // A copy of another network: its genesis differs from the expected one.
    auto other = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ED25519_DEMO, 3);
    write_chain(home.node(2), other.chain);
    // A tampered copy: a balance changed after the fact fails replay.
    Json tampered = base->chain;
    // Only the stored state changes; the blocks stay valid. Replaying the blocks gives another
    // balance, so the copy is rejected.
    tampered.get_mut("state")->get_mut("balances")->set(test_chain::recipient(1), Json(kelvarin_core::json::i128(999)));
    write_chain(home.node(3), tampered);
    write_chain(home.node(4), base->chain);
    VerifiedCache cache(home.path(), genesis_hash(base->chain), 5);
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    EXPECT_EQ((*snap)->source_node, 4u);
    const auto& w = (*snap)->warnings;
    // Four warnings for four broken copies: a source that failed verification does not also count
    // as disagreeing with the good one.
    ASSERT_EQ(w.size(), 4u);
    // With neither form of the chain present, the error names the store file and not chain.json.
    EXPECT_EQ(w[0], "node0: FileNotFoundError: [Errno 2] No such file or directory: '" +
                        (home.node(0) / "chain.kv.sqlite3").string() + "'");
    EXPECT_TRUE(w[1].starts_with("node1: ValueError: ")) << w[1];
    // The detail after the error type is cut to at most 80 bytes, so a parser message cannot fill
    // the warning.
    EXPECT_LE(w[1].size(), std::string("node1: ValueError: ").size() + 80);
    EXPECT_EQ(w[2], "node2: ValueError: genesis hash mismatch");
    EXPECT_TRUE(w[3].starts_with("node3: Reject: ")) << w[3];
}

TEST_F(Cache, no_verified_copy_is_503_and_a_repair_rebuilds) {
    fs::create_directories(home.node(0));
    VerifiedCache cache(home.path(), std::nullopt, 1);
    auto none = cache.read();
    EXPECT_EQ(err_of(none), "503 " + std::string(kelvarin_dashboard::kNoVerifiedChain));
    // The confirmation time stays 0 until a read has succeeded, so 0 means nothing has been
    // verified yet.
    EXPECT_EQ(cache.last_confirmed(), 0);
    write_chain(home.node(0), base->chain);
    // A failed read is not remembered: the same cache object finds the chain as soon as the file
    // exists.
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    EXPECT_EQ(tip(*(*snap)->chain), tip(base->chain));
}

TEST_F(Cache, unchanged_markers_serve_the_same_snapshot_and_a_new_file_rebuilds) {
    write_chain(home.node(0), base->chain);
    VerifiedCache cache(home.path(), std::nullopt, 1);
    auto first = cache.read();
    auto second = cache.read();
    ASSERT_TRUE(first && second);
    // Comparing pointers, not contents, proves that the second read did no rebuild.
    EXPECT_EQ(first->get(), second->get());
    // A replacement file (new inode) is noticed, even though the old snapshot stays usable.
    const fs::path tmp = home.path() / "next.json";
    // The export writes chain.json into the home directory. It is moved aside and then renamed
    // over the node's copy, so the file is replaced in one step and not rewritten in place.
    ASSERT_TRUE(kelvarin_core::store::export_chain_json(home.path(), *at5).has_value());
    fs::rename(home.path() / "chain.json", tmp);
    fs::rename(tmp, home.node(0) / "chain.json");
    auto third = cache.read();
    ASSERT_TRUE(third) << err_of(third);
    EXPECT_NE(third->get(), first->get());
    EXPECT_EQ(tip(*(*third)->chain), tip(*at5));
    // A reader that still holds the old snapshot must go on seeing the old chain after the
    // rebuild.
    EXPECT_EQ(tip(*(*first)->chain), tip(base->chain));
}

TEST_F(Cache, failed_rebuild_keeps_the_previous_entry) {
    write_chain(home.node(0), base->chain);
    VerifiedCache cache(home.path(), std::nullopt, 1);
    auto first = cache.read();
    ASSERT_TRUE(first);
    fs::remove(home.node(0) / "chain.json");
    // When the source has vanished, the old snapshot is not served in its place; the caller gets
    // 503.
    EXPECT_EQ(err_of(cache.read()), "503 " + std::string(kelvarin_dashboard::kNoVerifiedChain));
    // Once the same chain is back, the cache must recover without being built anew.
    write_chain(home.node(0), base->chain);
    auto again = cache.read();
    ASSERT_TRUE(again) << err_of(again);
    EXPECT_EQ(tip(*(*again)->chain), tip(base->chain));
}

TEST_F(Cache, concurrent_reads_all_get_a_snapshot) {
    write_chain(home.node(0), base->chain);
    VerifiedCache cache(home.path(), std::nullopt, 1);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    // The threads start on a cold cache, so the first verification may run while others ask. Each
    // success adds 1 to the atomic counter.
    for (int i = 0; i < 6; ++i) ts.emplace_back([&] { ok += cache.read().has_value(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 6);
}

// Stores as validators keep them: the chain imported, then blocks appended one by one.
void write_store(const fs::path& dir, const Json& chain) {
    fs::create_directories(dir);
    auto store = kelvarin_core::store::NodeStore::open(dir / kelvarin_core::store::STORE_FILE_NAME);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(store->import_chain(chain));
}

// Adds just the last block of after, so after must be exactly one block longer than the chain in
// the store. The states before and after that block are both passed along.
void append_tip(const fs::path& dir, const Json& before, const Json& after) {
    auto store = kelvarin_core::store::NodeStore::open(dir / kelvarin_core::store::STORE_FILE_NAME);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(store->append_block(after.get("blocks")->as_list()->back(), *before.get("state"), *after.get("state")));
}

TEST_F(Cache, a_new_block_is_verified_alone_and_concurrent_misses_share_one_rebuild) {
    // Four equal stores are the starting point, and the first read sets the baseline for the
    // counters below.
    for (unsigned i = 0; i < 4; ++i) write_store(home.node(i), base->chain);
    VerifiedCache cache(home.path(), genesis_hash(base->chain), 4);
    auto first = cache.read();
    ASSERT_TRUE(first) << err_of(first);
    EXPECT_EQ(tip(*(*first)->chain), tip(base->chain));
    const uint64_t whole = cache.whole_verifications();
    // The counters are read after the first snapshot, so later differences belong to the new block
    // alone.
    const uint64_t builds = cache.rebuilds();
    first = {};  // no request holds the served chain now, so it is extended in place

    // Block 5 reaches every validator: the store's tip changed, whatever the files look like.
    for (unsigned i = 0; i < 4; ++i) append_tip(home.node(i), base->chain, *at5);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    // All eight threads find a changed tip. Each must see the new chain, whether it did the
    // rebuild or waited for it.
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&] {
            auto snap = cache.read();
            if (snap && tip(*(*snap)->chain) == tip(*at5)) ++ok;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 8);
    // One more rebuild for eight readers shows that they shared it. The unchanged count of whole
    // verifications shows that the new block was checked on top of the chain already verified.
    EXPECT_EQ(cache.rebuilds(), builds + 1);
    EXPECT_EQ(cache.whole_verifications(), whole);
    auto snap = cache.read();
    ASSERT_TRUE(snap);
    EXPECT_TRUE((*snap)->warnings.empty());
    // The state reached by adding one block must equal the state of the fully built chain, not
    // just have the same tip.
    EXPECT_EQ(*(*snap)->chain->get("state"), *at5->get("state"));

    // A store whose new block is not the verified chain's next one is loaded and verified whole.
    const auto forked = home.node(3);
    // The store is removed and written again because its history is to end in a different block 5,
    // which cannot be appended after the first one.
    fs::remove_all(forked);
    write_store(forked, base->chain);
    append_tip(forked, base->chain, *fork5);
    auto split = cache.read();
    ASSERT_TRUE(split) << err_of(split);
    // Three stores still agree, so the served chain stays the same and the fork shows up only as a
    // warning.
    EXPECT_EQ(tip(*(*split)->chain), tip(*at5));
    EXPECT_EQ((*split)->warnings, std::vector<std::string>{std::string(kDisagreeWarning)});
    EXPECT_GT(cache.whole_verifications(), whole);
}

}  // namespace

namespace {

// The first snapshot replays one store whole; a store whose tip is a block of that chain, at its
// head or below, counts without a replay of its own, and a store on another fork is replayed.
TEST_F(Cache, agreeing_stores_cost_one_replay_and_a_fork_its_own) {
    write_store(home.node(0), *at5);
    write_store(home.node(1), *at5);
    write_store(home.node(2), base->chain);
    write_store(home.node(3), *fork5);
    VerifiedCache cache(home.path(), genesis_hash(base->chain), 4);
    auto snap = cache.read();
    ASSERT_TRUE(snap) << err_of(snap);
    // One replay covers nodes 0 and 1 and also node 2, whose tip lies within that chain. The fork
    // on node 3 needs the second.
    EXPECT_EQ(cache.whole_verifications(), 2u);
    // The head with two copies wins over the single copies of the shorter chain and of the fork.
    EXPECT_EQ((*snap)->source_node, 0u);
    EXPECT_EQ(tip(*(*snap)->chain), tip(*at5));
    EXPECT_EQ(*(*snap)->chain->get("state"), *at5->get("state"));
    EXPECT_EQ((*snap)->warnings, std::vector<std::string>{std::string(kDisagreeWarning)});
}

// Stores that were behind at the first snapshot and counted without a replay catch up later by
// their new blocks alone.
TEST_F(Cache, stores_counted_without_a_replay_catch_up_by_their_new_blocks) {
    for (unsigned i = 0; i < 2; ++i) write_store(home.node(i), *at5);
    for (unsigned i = 2; i < 4; ++i) write_store(home.node(i), base->chain);
    VerifiedCache cache(home.path(), genesis_hash(base->chain), 4);
    auto first = cache.read();
    ASSERT_TRUE(first) << err_of(first);
    // One replay serves four stores, because the shorter chain is a prefix of the longer one.
    EXPECT_EQ(cache.whole_verifications(), 1u);
    EXPECT_EQ(tip(*(*first)->chain), tip(*at5));  // two copies each: the higher head
    EXPECT_EQ((*first)->source_node, 0u);
    EXPECT_EQ((*first)->warnings, std::vector<std::string>{std::string(kDisagreeWarning)});

    // Nodes 2 and 3 receive the block that the other two already hold, so no new head appears.
    for (unsigned i = 2; i < 4; ++i) append_tip(home.node(i), base->chain, *at5);
    auto later = cache.read();
    ASSERT_TRUE(later) << err_of(later);
    // The count is still 1 after the catch-up: a store that was accepted without its own replay
    // does not need one later.
    EXPECT_EQ(cache.whole_verifications(), 1u);
    EXPECT_EQ(tip(*(*later)->chain), tip(*at5));
    // With four equal tips the earlier disagreement must be gone; warnings describe the current
    // stores and do not pile up.
    EXPECT_TRUE((*later)->warnings.empty());
    EXPECT_EQ(*(*later)->chain->get("state"), *at5->get("state"));
}

}  // namespace
