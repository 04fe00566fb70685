// Transactions the gossip plane hands over out of nonce order wait until the gap fills, by a later
// transaction or by a block, and give up after a while.
#include <gtest/gtest.h>

#include "kelvarin_node/p2p/held_txs.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
using kelvarin_node::p2p::HeldTxs;
using t::i128;
using t::Json;
using t::List;

namespace {

std::vector<i128> pooled_nonces(const t::Node& n) {
    std::vector<i128> out;
    for (const Json& tx : n.pending) out.push_back(*tx.get("nonce")->as_int());
    return out;
}

}  // namespace

TEST(HeldTxs, out_of_order_arrivals_enter_the_pool_in_nonce_order_once_the_gap_fills) {
    t::DevnetHome home;
    t::Node n = home.open(0);
    const List txs = t::transfers(home.faucet(), 1, 5);
    HeldTxs held;
    const auto now = HeldTxs::Clock::now();
    for (int i : {4, 2, 3, 2}) held.offer(n, txs[size_t(i)], now);  // nonces 5, 3, 4 and 3 again
    EXPECT_TRUE(n.pending.empty());
    EXPECT_EQ(held.size(), 3u);
    held.offer(n, txs[1], now);  // nonce 2 still misses nonce 1
    EXPECT_EQ(held.size(), 4u);
    held.offer(n, txs[0], now);
    EXPECT_EQ(pooled_nonces(n), (std::vector<i128>{1, 2, 3, 4, 5}));
    EXPECT_EQ(held.size(), 0u);
}

TEST(HeldTxs, a_block_that_spends_the_missing_nonce_lets_the_held_ones_in) {
    t::DevnetHome home;
    t::Node n = home.open(0);
    const List txs = t::transfers(home.faucet(), 1, 3);
    HeldTxs held;
    const auto now = HeldTxs::Clock::now();
    held.offer(n, txs[2], now);
    held.offer(n, txs[1], now);
    // Nothing moved: a retry offers nothing.
    held.retry(n, now);
    EXPECT_EQ(held.size(), 2u);
    t::grow(n, home, {txs[0]});
    held.retry(n, now);
    EXPECT_EQ(pooled_nonces(n), (std::vector<i128>{2, 3}));
    EXPECT_EQ(held.size(), 0u);
}

TEST(HeldTxs, only_nonce_refusals_are_held_and_none_beyond_its_time) {
    t::DevnetHome home;
    t::Node n = home.open(0);
    HeldTxs held;
    const auto now = HeldTxs::Clock::now();
    Json forged = t::transfer(home.faucet(), 1);
    forged.set("amount", Json(i128(7)));  // the signature no longer covers it
    held.offer(n, forged, now);
    held.offer(n, Json(t::Object{{"kind", Json("transfer")}}), now);
    EXPECT_EQ(held.size(), 0u);
    held.offer(n, t::transfer(home.faucet(), 3), now);
    EXPECT_EQ(held.size(), 1u);
    held.retry(n, now + HeldTxs::KEEP + std::chrono::seconds(1));
    EXPECT_EQ(held.size(), 0u);
    // A full hold gives way to the newest.
    for (i128 nonce = 2; nonce < 2 + i128(HeldTxs::CAPACITY) + 5; ++nonce)
        held.offer(n, t::transfer(home.faucet(), nonce), now);
    EXPECT_EQ(held.size(), HeldTxs::CAPACITY);
}
