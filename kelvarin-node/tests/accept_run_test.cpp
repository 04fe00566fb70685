// Runs of certified blocks accepted at once (catch-up): the same head, store, pool and journal as
// the blocks accepted one by one, the blocks before a refused one kept, nothing kept when the
// store cannot write.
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

// `count` certified blocks of three transfers each on top of `chain`, in the home's consensus mode.
List certified_blocks(const t::DevnetHome& home, Json chain, int count) {
    List out;
    i128 nonce = 1;
    for (int b = 0; b < count; ++b) {
        const Json proposal = t::proposal_of(chain, t::transfers(home.faucet(), nonce, 3));
        nonce += 3;
        Json block = home.consensus() == "bft-lab" ? t::bft_certified(proposal, home.validators(), home.genesis_hash())
                                                    : t::certified(proposal, home.validators());
        if (auto r = kelvarin_node::exec::commit(chain, block); !r) throw std::runtime_error(r.error().message);
        out.push_back(std::move(block));
    }
    return out;
}

}  // namespace

TEST(AcceptRun, run_leaves_the_node_as_the_same_blocks_one_by_one_in_both_modes) {
    for (const char* mode : {"single-round", "bft-lab"}) {
        SCOPED_TRACE(mode);
        t::DevnetHome home(mode);
        Node one = home.open(0), run = home.open(1);
        const List blocks = certified_blocks(home, one.chain, 10);
        // Both pools hold a transfer the run spends and one it does not.
        for (Node* n : {&one, &run}) {
            ASSERT_TRUE(n->submit_tx(t::transfer(home.faucet(), 1)));
            n->bft = Json(Object{{"votes", Json(Object{{"3:0:prevote", Json(1)}, {"11:0:prevote", Json(1)}})}});
        }
        auto bus = std::make_shared<kelvarin_node::node::AnnounceBus>();
        run.set_announce_bus(bus);
        for (const Json& b : blocks) ASSERT_TRUE(one.accept_block(t::commit_request(home.genesis_hash(), b)));
        auto status = run.accept_run(blocks);
        ASSERT_TRUE(status) << status.error().message;
        // (The status also names the validator, which differs.)
        EXPECT_EQ(*status->get("height"), Json(i128(10)));
        EXPECT_EQ(*status->get("latest_hash"), *one.status().get("latest_hash"));
        EXPECT_EQ(run.chain, one.chain);
        EXPECT_EQ(run.pending, one.pending);
        EXPECT_EQ(run.bft, one.bft);
        EXPECT_EQ(stored_height(home.node_dir(1)), 10);
        auto read = run.public_blocks(1, 8);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *one.public_blocks(1, 8));
        // One block announcement, of the new head.
        auto news = bus->drain();
        std::erase_if(news, [](const auto& a) { return a.kind != kelvarin_node::node::Announce::Kind::Block; });
        ASSERT_EQ(news.size(), 1u);
        EXPECT_EQ(news[0].height, 10);
        EXPECT_EQ(news[0].hash, *blocks.back().get("hash")->as_str());
        // A restart verifies the stored chain and comes back on the same head.
        EXPECT_EQ(*home.open(1).status().get("latest_hash"), *one.status().get("latest_hash"));
    }
}

TEST(AcceptRun, a_refused_block_keeps_the_blocks_before_it_and_stops_the_run) {
    t::DevnetHome home;
    const List blocks = certified_blocks(home, home.open(0).chain, 4);
    Json altered = blocks[2];
    altered.set("state_root", Json(std::string(64, 'a')));
    Json first_altered = blocks[0];
    first_altered.set("state_root", Json(std::string(64, 'a')));
    Json bft_cert = blocks[2];
    bft_cert.set("certificate", Json(Object{}));
    struct Row {
        const char* name;
        List blocks;
        std::string expected;
        i128 committed;
    };
    const std::vector<Row> rows = {
        {"third block altered", {blocks[0], blocks[1], altered, blocks[3]},
         "invalid proposal / parent / state root", 2},
        {"third block of the other mode", {blocks[0], blocks[1], bft_cert}, "block consensus mode mismatch", 2},
        {"first block altered", {first_altered, blocks[1]}, "invalid proposal / parent / state root", 0},
        {"a gap", {blocks[0], blocks[2]}, "nonce mismatch / replay", 1},
        // (These two run on validators already past the first block, which is passed over.)
        {"second block a list", {blocks[0], Json(List{})}, "invalid block", 0},
        {"second block without height", {blocks[0], [&] {
             Json b = blocks[1];
             b.as_object_mut()->erase("height");
             return b;
         }()},
         "malformed block", 0},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // The rows that commit something each start on a fresh validator; the others take one
        // already moved on, whose head must not move.
        Node n = home.open(i % 4);
        const i128 before = n.height();
        EXPECT_EQ(text(n.accept_run(row.blocks)), row.expected) << row.name;
        EXPECT_EQ(n.height(), before + row.committed) << row.name;
        EXPECT_EQ(stored_height(home.node_dir(i % 4)), before + row.committed) << row.name;
    }
}

TEST(AcceptRun, blocks_the_node_holds_are_passed_over) {
    t::DevnetHome home;
    Node n = home.open(0);
    const List blocks = certified_blocks(home, n.chain, 3);
    ASSERT_TRUE(n.accept_block(t::commit_request(home.genesis_hash(), blocks[0])));
    ASSERT_TRUE(n.accept_block(t::commit_request(home.genesis_hash(), blocks[1])));
    EXPECT_EQ(*n.accept_run(blocks)->get("height"), Json(i128(3)));
    EXPECT_EQ(text(n.accept_run(blocks)), n.status().canonical());
    EXPECT_EQ(stored_height(home.node_dir(0)), 3);
}

TEST(AcceptRun, store_that_cannot_write_leaves_memory_on_the_old_head) {
    t::DevnetHome home;
    Node n = home.open(0);
    const List blocks = certified_blocks(home, n.chain, 3);
    ASSERT_TRUE(n.submit_tx(t::transfer(home.faucet(), 1)));
    const Json chain_before = n.chain;
    {
        // Another connection holds the write lock past the store's busy timeout.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((home.node_dir(0) / std::string(store::STORE_FILE_NAME)).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_FALSE(n.accept_run(blocks));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_EQ(n.chain, chain_before);
    EXPECT_EQ(n.pending.size(), 1u);
    EXPECT_EQ(stored_height(home.node_dir(0)), 0);
    EXPECT_EQ(*n.accept_run(blocks)->get("height"), Json(i128(3)));
    EXPECT_TRUE(n.pending.empty());
    EXPECT_EQ(stored_height(home.node_dir(0)), 3);
}
