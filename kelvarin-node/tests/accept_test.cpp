// Chain growth: certified blocks, BFT journal pruning, sync to longer chains, and the views.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kelvarin_core/store.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
namespace store = kelvarin_core::store;
using t::i128;
using t::Json;
using t::List;
using t::Node;
using t::Object;

namespace {

using t::stored_height;
using t::text;

Json sync_request(const std::string& genesis, const Json& chain) {
    return Json(Object{{"chain", chain}, {"genesis_hash", Json(genesis)}});
}

class Accept : public ::testing::Test {
protected:
    void SetUp() override { node_.emplace(home.open(0)); }
    Node& n() { return *node_; }
    Json block_of(const List& txs, size_t signers = 3) const {
        return t::certified(t::proposal_of(node_->chain, txs), home.validators(), signers);
    }
    Json commit(const Json& block) const { return t::commit_request(home.genesis_hash(), block); }
    t::DevnetHome home;
    std::optional<Node> node_;
};

}  // namespace

TEST_F(Accept, CertifiedBlockIsAppendedStoredAndAnnounced) {
    auto bus = std::make_shared<kelvarin_node::node::AnnounceBus>();
    n().set_announce_bus(bus);
    const Json block = block_of({t::transfer(home.faucet(), 1)});
    auto status = n().accept_block(commit(block));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status->get("height"), Json(i128(1)));
    EXPECT_EQ(*status->get("latest_hash"), *block.get("hash"));
    EXPECT_EQ(n().chain.get("blocks")->as_list()->back(), block);
    EXPECT_EQ(stored_height(home.node_dir(0)), 1);
    auto news = bus->drain();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].hash, *block.get("hash")->as_str());
    // A restart comes back on the stored block.
    node_.reset();
    EXPECT_EQ(home.open(0).height(), 1);
}

TEST_F(Accept, RefusalsLeaveTheNodeAsItWas) {
    const Json block = block_of({t::transfer(home.faucet(), 1)});
    Json bft_cert = block;
    bft_cert.set("certificate", Json(Object{}));
    Json no_cert = block;
    no_cert.as_object_mut()->erase("certificate");
    Json extra = commit(block);
    extra.set("x", Json(1));
    struct Row {
        const char* name;
        Json request;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"extra key", extra, "wrong genesis / commit request"},
        {"other genesis", t::commit_request(std::string(64, '1'), block), "wrong genesis / commit request"},
        {"block a list", commit(Json(List{})), "invalid block"},
        {"object certificate", commit(bft_cert), "block consensus mode mismatch"},
        {"two votes of four", commit(block_of({t::transfer(home.faucet(), 1)}, 2)), "quorum not reached"},
        {"five votes of four", [&] {
             Json b = block;
             List v = *b.get("certificate")->as_list();
             v.push_back(v[0]);
             v.push_back(v[1]);
             b.set("certificate", Json(v));
             return commit(b);
         }(),
         "invalid certificate"},
        {"same validator twice", [&] {
             Json b = block;
             List v = *b.get("certificate")->as_list();
             v[1] = v[0];
             b.set("certificate", Json(v));
             return commit(b);
         }(),
         "unauthorized or duplicated vote"},
        {"no certificate", commit(no_cert), "malformed block"},
        {"altered state root", [&] {
             Json b = block;
             b.set("state_root", Json(std::string(64, 'a')));
             return commit(b);
         }(),
         "invalid proposal / parent / state root"},
    };
    const Json chain_before = n().chain;
    for (const auto& row : rows) EXPECT_EQ(text(n().accept_block(row.request)), row.expected) << row.name;
    EXPECT_EQ(n().chain, chain_before);
    EXPECT_EQ(stored_height(home.node_dir(0)), 0);
}

TEST_F(Accept, RepeatDeliveryOfTheTipAnswersTheStatusOnly) {
    const Json block = block_of({t::transfer(home.faucet(), 1)});
    ASSERT_TRUE(n().accept_block(commit(block)));
    // Even a certificate that would now be refused is not looked at again.
    Json stripped = block;
    stripped.set("certificate", Json(List{}));
    EXPECT_EQ(text(n().accept_block(commit(stripped))), n().status().canonical());
    EXPECT_EQ(n().height(), 1);
    // Same height, another hash: the commit checks run and refuse it.
    Json other = block;
    other.set("hash", Json(std::string(64, 'b')));
    EXPECT_NE(text(n().accept_block(commit(other))), n().status().canonical());
}

TEST_F(Accept, StoreThatCannotWriteLeavesMemoryOnTheOldHead) {
    const Json block = block_of({t::transfer(home.faucet(), 1)});
    ASSERT_EQ(text(n().submit_tx(t::transfer(home.faucet(), 1))).find("\"accepted\":true"), 1u);
    const Json chain_before = n().chain;
    {
        // Another connection holds the write lock past the store's busy timeout.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((home.node_dir(0) / std::string(store::STORE_FILE_NAME)).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_NE(text(n().accept_block(commit(block))), n().status().canonical());
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(n().chain, chain_before);
    EXPECT_EQ(n().pending.size(), 1u);
    // The same block goes through once the store can write.
    EXPECT_EQ(*n().accept_block(commit(block))->get("height"), Json(i128(1)));
    EXPECT_TRUE(n().pending.empty());
    EXPECT_EQ(stored_height(home.node_dir(0)), 1);
}

TEST(AcceptBft, CommitPrunesTheJournalBelowTheHeight) {
    t::DevnetHome home("bft-lab");
    {
        Node first = home.open(0);
        t::grow(first, home, {t::transfer(home.faucet(), 1)});
    }
    // The journal the node finds on disk at its next start.
    const std::string huge = "999999999999999999999999999999999999999999";
    const Json journal(Object{
        {"locked", Json(Object{{"1", Json("a")}, {"2", Json("b")}, {"3", Json("c")}})},
        {"locked_round", Json(Object{{"2", Json(i128(1))}, {"3", Json(i128(0))}})},
        {"votes", Json(Object{{"1:0:prevote", Json(1)}, {"1", Json(1)}, {"2:0:prevote", Json(1)}, {"3:1:timeout", Json(1)},
                              {"x1:0", Json(1)}, {":1", Json(1)}, {"+1:0", Json(1)}, {huge + ":0", Json(1)}})},
        {"proposals", Json(Object{{"0:0", Json(1)}, {"2:0", Json(1)}})},
    });
    t::write_file(home.node_dir(0) / "bft.json", journal.canonical());
    Node n = home.open(0);
    ASSERT_EQ(n.bft, journal);
    Json cert = t::bft_certified(t::proposal_of(n.chain, {t::transfer(home.faucet(), 2)}), home.validators(),
                                 home.genesis_hash());
    ASSERT_TRUE(n.accept_block(t::commit_request(home.genesis_hash(), cert)));
    const Json expected(Object{
        {"locked", Json(Object{{"1", Json("a")}, {"3", Json("c")}})},
        {"locked_round", Json(Object{{"3", Json(i128(0))}})},
        {"votes", Json(Object{{"2:0:prevote", Json(1)}, {"3:1:timeout", Json(1)}, {"x1:0", Json(1)}, {":1", Json(1)},
                              {"+1:0", Json(1)}, {huge + ":0", Json(1)}})},
        {"proposals", Json(Object{{"2:0", Json(1)}})},
    });
    EXPECT_EQ(n.bft, expected);
    EXPECT_EQ(*kelvarin_node::node::read_bft_journal(home.node_dir(0)), expected);
    // A single-round certificate is refused by a BFT node.
    Json list_cert = t::certified(t::proposal_of(n.chain, {t::transfer(home.faucet(), 3)}), home.validators());
    EXPECT_EQ(text(n.accept_block(t::commit_request(home.genesis_hash(), list_cert))), "block consensus mode mismatch");
}

TEST_F(Accept, SyncAdoptsALongerVerifiedChainEverywhere) {
    Node peer = home.open(1);
    t::grow(peer, home, {t::transfer(home.faucet(), 1)});
    t::grow(peer, home, {t::transfer(home.faucet(), 2)});
    ASSERT_EQ(text(n().submit_tx(t::transfer(home.faucet(), 1))).find("\"accepted\":true"), 1u);
    auto status = n().sync(sync_request(home.genesis_hash(), peer.chain));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status->get("height"), Json(i128(2)));
    EXPECT_EQ(n().chain, peer.chain);
    EXPECT_TRUE(n().pending.empty());  // its nonce is spent on the new head
    EXPECT_EQ(t::load(home.node_dir(0) / "chain.json"), peer.chain);
    EXPECT_EQ(stored_height(home.node_dir(0)), 2);
    node_.reset();
    EXPECT_EQ(home.open(0).chain, peer.chain);
}

TEST_F(Accept, SyncRefusals) {
    Node peer = home.open(1);
    t::grow(n(), home, {t::transfer(home.faucet(), 1)});
    t::grow(n(), home, {t::transfer(home.faucet(), 2)});
    // The peer's chain differs from ours at the second block.
    t::grow(peer, home, {t::transfer(home.faucet(), 1)});
    t::grow(peer, home, {t::transfer(home.faucet(), 2, 5)});
    t::grow(peer, home, {t::transfer(home.faucet(), 3)});
    Json shorter = n().chain;
    shorter.get_mut("blocks")->as_list_mut()->pop_back();
    Json other_genesis = n().chain;
    other_genesis.get_mut("genesis")->set("chain_id", Json("x"));
    Json padded = n().chain;
    padded.set("padding", Json(std::string(8000000, 'p')));
    Json bad_tail = n().chain;
    bad_tail.get_mut("blocks")->as_list_mut()->push_back(Json(Object{{"height", Json(i128(3))}}));
    const std::string g = home.genesis_hash();
    struct Row {
        const char* name;
        Json request;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"extra key", [&] { Json r = sync_request(g, n().chain); r.set("x", Json(1)); return r; }(), "invalid sync request"},
        {"chain a list", sync_request(g, Json(List{})), "wrong trusted genesis"},
        {"other trusted genesis", sync_request(std::string(64, '2'), n().chain), "wrong trusted genesis"},
        {"other genesis document", sync_request(g, other_genesis), "genesis mismatch"},
        {"one block shorter", sync_request(g, shorter), "rollback forbidden"},
        {"longer but diverging", sync_request(g, peer.chain), "committed history divergence"},
        {"too large", sync_request(g, padded), "sync payload too large"},
        {"unverifiable block", sync_request(g, bad_tail), "malformed block"},
    };
    const Json before = n().chain;
    const std::string chain_file = t::read_file(home.node_dir(0) / "chain.json");
    for (const auto& row : rows) EXPECT_EQ(text(n().sync(row.request)), row.expected) << row.name;
    // Its own chain: the status, and nothing written.
    EXPECT_EQ(text(n().sync(sync_request(g, n().chain))), n().status().canonical());
    EXPECT_EQ(n().chain, before);
    EXPECT_EQ(t::read_file(home.node_dir(0) / "chain.json"), chain_file);
}

TEST_F(Accept, SyncThatCannotWriteChainJsonPutsTheOldChainBack) {
    Node peer = home.open(1);
    for (int nonce = 1; nonce <= 3; ++nonce) t::grow(peer, home, {t::transfer(home.faucet(), nonce)});
    Node follower = home.open(2);
    t::grow(follower, home, {t::transfer(home.faucet(), 1)});
    // The follower's chain.json cannot be replaced: the write fails after the store import.
    const auto file = home.node_dir(2) / "chain.json";
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const Json before = follower.chain;
    EXPECT_NE(text(follower.sync(sync_request(home.genesis_hash(), peer.chain))), follower.status().canonical());
    EXPECT_EQ(follower.chain, before);
    EXPECT_EQ(stored_height(home.node_dir(2)), 1);
    // It keeps growing on the old head, and restarts on it.
    t::grow(follower, home, {t::transfer(home.faucet(), 2)});
    std::filesystem::remove(file);
    Json restarted = home.open(2).chain;
    EXPECT_EQ(restarted, follower.chain);
}

TEST_F(Accept, BlockPagesAndStatus) {
    for (int i = 0; i < 10; ++i) t::grow(n(), home, {t::transfer(home.faucet(), i + 1)});
    auto page = [&](i128 start, i128 count) {
        auto r = n().public_blocks(start, count);
        if (!r) return r.error().message;
        std::string heights = std::to_string(int(*r->get("from")->as_int())) + ":";
        for (const auto& b : *r->get("blocks")->as_list()) heights += std::to_string(int(*b.get("height")->as_int())) + ",";
        return heights;
    };
    EXPECT_EQ(page(0, 8), "0:1,2,3,4,5,6,7,8,");
    EXPECT_EQ(page(8, 5), "8:9,10,");
    EXPECT_EQ(page(10, 1), "10:");
    EXPECT_EQ(page(11, 1), "start beyond chain height");
    EXPECT_EQ(page(0, 9), "invalid historical range");
    EXPECT_EQ(page(0, 0), "invalid historical range");
    EXPECT_EQ(page(-1, 1), "invalid historical range");
    EXPECT_EQ(page(10000001, 1), "invalid historical range");

    const Json status = n().status();
    EXPECT_EQ(status.canonical(),
              Json(Object{{"algorithm", Json("ML-DSA-65")},
                          {"genesis_hash", Json(home.genesis_hash())},
                          {"height", Json(i128(10))},
                          {"latest_hash", *n().chain.get("blocks")->as_list()->back().get("hash")},
                          {"locked_heights", Json(i128(0))},
                          {"mode", Json("signed quorum devnet (NOT full BFT)")},
                          {"signature_label", Json("ML-DSA-65 (post-quantum; default for new networks)")},
                          {"validator_key", *home.validators()[0].get("public_key")}})
                  .canonical());
    const Json starkx = n().starkx_state();
    EXPECT_EQ(*starkx.get("height"), Json(i128(10)));
    EXPECT_EQ(*starkx.get("starkx_pool"), Json());
    auto summary = n().public_summary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary->get("state"), *n().chain.get("state"));
    // Below the newest eight the blocks live in the store alone; every view answers them whole.
    auto stored = kelvarin_core::store::load_chain_dir(home.node_dir(0));
    ASSERT_TRUE(stored) << stored.error().message;
    const List& in_memory = *n().chain.get("blocks")->as_list();
    EXPECT_TRUE(kelvarin_node::exec::is_retired(in_memory[1])) << in_memory[1].canonical();
    EXPECT_FALSE(kelvarin_node::exec::is_retired(in_memory[2]));
    EXPECT_EQ(*n().public_chain(), *stored);
    EXPECT_EQ(*n().public_blocks(0, 8)->get("blocks"), Json(List(stored->get("blocks")->as_list()->begin(),
                                                                 stored->get("blocks")->as_list()->begin() + 8)));
    // A node restarted on that store holds the same head and retires the same blocks.
    EXPECT_EQ(home.open(0).chain, n().chain);
}

TEST(Views, FreshChainAndLabels) {
    t::DevnetHome home("bft-lab");
    Node n = home.open(0);
    EXPECT_EQ(*n.status().get("latest_hash"), Json(home.genesis_hash()));
    EXPECT_EQ(*n.status().get("mode"), Json("two-phase BFT lab (NOT production liveness)"));
    EXPECT_EQ(n.public_blocks(0, 8)->canonical(), R"({"blocks":[],"from":0})");
    EXPECT_EQ(text(n.public_blocks(1, 1)), "start beyond chain height");
    for (const char* alg : {"ECDSA-secp256k1", ""}) {
        n.wallet.set("algorithm", Json(alg));
        EXPECT_EQ(*n.status().get("signature_label"), Json(alg));
    }
    n.wallet.set("algorithm", Json("SLH-DSA-SHA2-128s"));
    EXPECT_EQ(*n.status().get("signature_label"), Json("SLH-DSA-SHA2-128s (post-quantum; experimental backup)"));
    n.wallet.set("algorithm", Json("ed25519-demo"));
    EXPECT_EQ(*n.status().get("signature_label"), Json("ed25519-demo (DEMO ONLY -- NOT post-quantum; explicit dev opt-in)"));
}
