// The pending pool: submission, duplicates, the cap, trial application, the announce bus, pruning.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
namespace node = kelvarin_node::node;
using t::i128;
using t::Json;
using t::List;
using t::Node;

namespace {

std::string submit(Node& n, const Json& tx) {
    auto r = n.submit_tx(tx);
    return r ? r->canonical() : r.error().message;
}

std::unordered_set<std::string> digests(const std::vector<Json>& txs) {
    std::unordered_set<std::string> out;
    for (const auto& tx : txs) out.insert(kelvarin_core::json::digest(tx));
    return out;
}

std::vector<std::string> announced_txs(node::AnnounceBus& bus) {
    std::vector<std::string> out;
    for (const auto& a : bus.drain())
        out.push_back(a.kind == node::Announce::Kind::Tx ? kelvarin_core::json::digest(a.tx) : "block");
    return out;
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        node_.emplace(home.open(0));
        bus = std::make_shared<node::AnnounceBus>();
        n().set_announce_bus(bus);
    }
    Node& n() { return *node_; }
    t::DevnetHome home;
    std::optional<Node> node_;
    std::shared_ptr<node::AnnounceBus> bus;
};

}  // namespace

TEST_F(Pool, DuplicateIsAnsweredWithoutAnotherCheckOrAnnouncement) {
    const Json tx = t::transfer(home.faucet(), 1);
    EXPECT_EQ(submit(n(), tx), R"({"accepted":true,"pending":1})");
    // Key order of the submitted text does not matter: the digest is over canonical text.
    EXPECT_EQ(submit(n(), *kelvarin_node::sjson::parse_strict(tx.canonical(), kelvarin_node::sjson::NETWORK_LIMITS)),
              R"({"accepted":true,"duplicate":true,"pending":1})");
    EXPECT_EQ(announced_txs(*bus), std::vector<std::string>{kelvarin_core::json::digest(tx)});
    EXPECT_EQ(n().pending_txs().canonical(), Json(kelvarin_core::json::Object{{"pending", Json(List{tx})}}).canonical());
}

TEST_F(Pool, RefusalsBeforeAdmission) {
    EXPECT_EQ(submit(n(), Json(List{})), "transaction must be an object");
    Json raw(kelvarin_core::json::Object{{"chain_id", Json("kelvarin-local-devnet-10")},
                                         {"kind", Json("evm_raw_transfer")},
                                         {"raw", Json("0x")}});
    EXPECT_EQ(submit(n(), raw), "evm_raw_transfer is not accepted into the pending pool");
    // Admission refusals and trial refusals come back unchanged, and nothing is pooled.
    EXPECT_EQ(submit(n(), t::transfer(home.faucet(), 2)), "nonce mismatch / replay");
    Json self_funded = t::transfer(home.validators()[0], 1, 0);
    self_funded.set("kind", Json("delegate"));
    EXPECT_NE(submit(n(), self_funded), "ok");
    EXPECT_TRUE(n().pending.empty());
    EXPECT_TRUE(announced_txs(*bus).empty());
}

TEST_F(Pool, LaterTransactionsOfOneSenderAreTriedOnTopOfTheEarlierOnes) {
    const Json& w = home.faucet();
    const i128 balance = *n().chain.get("state")->get("balances")->get(*w.get("address")->as_str())->as_int();
    // The first transfer leaves too little for the second; admission skips the balance check for
    // the second, so the refusal is the trial application's.
    EXPECT_EQ(submit(n(), t::transfer(w, 1, balance - 10)), R"({"accepted":true,"pending":1})");
    EXPECT_EQ(submit(n(), t::transfer(w, 3)), "nonce mismatch / replay");
    const std::string second = submit(n(), t::transfer(w, 2, 100));
    EXPECT_NE(second.find("insufficient"), std::string::npos) << second;
    EXPECT_EQ(submit(n(), t::transfer(w, 2, 5)), R"({"accepted":true,"pending":2})");
    // 9 were left after the first; 3 after the second.
    EXPECT_EQ(submit(n(), t::transfer(w, 3, 3)), "insufficient funds");
    EXPECT_EQ(submit(n(), t::transfer(w, 3, 2)), R"({"accepted":true,"pending":3})");
    EXPECT_EQ(n().pending_ids, digests(n().pending));
}

TEST_F(Pool, PooledTransactionThatNoLongerAppliesRefusesLaterSubmissions) {
    const Json& w = home.faucet();
    ASSERT_EQ(submit(n(), t::transfer(w, 1)), R"({"accepted":true,"pending":1})");
    // A pool entry that does not apply on the head any more (here: put there directly).
    n().pending[0] = t::transfer(w, 5);
    n().pending_ids = digests(n().pending);
    const std::vector<Json> before = n().pending;
    EXPECT_EQ(submit(n(), t::transfer(w, 6)), "pending pool revalidation failed");
    EXPECT_EQ(n().pending, before);
}

TEST_F(Pool, CapOf1024RefusesNewTransactionsButStillAnswersDuplicates) {
    const Json& w = home.faucet();
    List txs = t::transfers(w, 1, 1025);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(submit(n(), txs[i]).find("\"accepted\":true"), 1u) << i;
    EXPECT_EQ(n().pending.size(), 1024u);
    EXPECT_EQ(submit(n(), txs[1024]), "pending pool full");
    EXPECT_EQ(submit(n(), txs[17]), R"({"accepted":true,"duplicate":true,"pending":1024})");
    EXPECT_EQ(n().pending_ids, digests(n().pending));

    // A full pool of post-quantum transfers passes the bound peers accept: /pending answers the
    // oldest transactions that fit, in order, rather than an answer every reader refuses.
    const std::string whole = Json(List(n().pending.begin(), n().pending.end())).canonical();
    ASSERT_GT(whole.size(), node::SYNC_CAP_BYTES);
    const Json shown = n().pending_txs();
    const List& listed = *shown.get("pending")->as_list();
    EXPECT_LE(shown.canonical().size(), node::SYNC_CAP_BYTES);
    EXPECT_GT(shown.canonical().size() + txs[0].canonical().size() + 1, node::SYNC_CAP_BYTES);
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), n().pending.begin()));
}

TEST(AnnounceBus, HoldsTheNewest4096AndDrainsOldestFirst) {
    node::AnnounceBus bus;
    for (int i = 0; i < 4097; ++i) bus.push(node::Announce::of_block(i, std::to_string(i)));
    EXPECT_EQ(bus.size(), 4096u);
    auto drained = bus.drain();
    ASSERT_EQ(drained.size(), 4096u);
    EXPECT_EQ(drained.front().height, 1);
    EXPECT_EQ(drained.back().height, 4096);
    EXPECT_TRUE(bus.drain().empty());
    // Without a bus an announcement is dropped.
    node::note_announce(nullptr, node::Announce::of_block(1, "x"));
}

TEST_F(Pool, AcceptedBlockPrunesCommittedAndNoLongerValidTransactions) {
    const Json& w = home.faucet();
    List mine = t::transfers(w, 1, 3);
    for (const auto& tx : mine) ASSERT_EQ(submit(n(), tx).find("\"accepted\":true"), 1u);
    (void)bus->drain();

    // A block that commits the first two: the third stays and is the only one left.
    t::grow(n(), home, List{mine[0], mine[1]});
    EXPECT_EQ(n().pending, std::vector<Json>{mine[2]});
    EXPECT_EQ(n().pending_ids, digests(n().pending));
    auto news = bus->drain();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].kind, node::Announce::Kind::Block);
    EXPECT_EQ(news[0].height, 1);

    // A block spending nonce 3 another way: the pooled nonce 3 fails on the new head and leaves
    // silently, while nonce 4 now follows the head directly and stays.
    const Json fourth = t::transfer(w, 4);
    ASSERT_EQ(submit(n(), fourth).find("\"accepted\":true"), 1u);
    t::grow(n(), home, List{t::transfer(w, 3, 7, 99)});
    EXPECT_EQ(n().pending, std::vector<Json>{fourth});
    EXPECT_EQ(n().pending_ids, digests(n().pending));

    // Admission carries on from the new head.
    EXPECT_EQ(submit(n(), t::transfer(w, 5)), R"({"accepted":true,"pending":2})");
}

TEST_F(Pool, SubmissionsAfterAPruneMatchThoseOfAFreshNodeOnTheSameHead) {
    const Json& w = home.faucet();
    for (const auto& tx : t::transfers(w, 1, 4)) ASSERT_EQ(submit(n(), tx).find("\"accepted\":true"), 1u);
    t::grow(n(), home, List{t::transfer(w, 1)});
    ASSERT_EQ(n().pending.size(), 3u);

    // A node restarted on the same store, given the same pool in the same order.
    Node fresh = home.open(0);
    for (const auto& tx : n().pending) ASSERT_EQ(submit(fresh, tx).find("\"accepted\":true"), 1u);
    const List probes = {t::transfer(w, 5, 1000000), t::transfer(w, 6), t::transfer(w, 5, 2), t::transfer(w, 6, 3),
                         t::transfer(w, 8)};
    for (const auto& p : probes) EXPECT_EQ(submit(n(), p), submit(fresh, p));
    EXPECT_EQ(n().pending, fresh.pending);
}
