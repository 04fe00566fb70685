// Execution routing: the commit of a block a validator already re-executed takes the remembered
// result on either route, and a commit without it executes (and hashes) the block whole.
#include <gtest/gtest.h>

#include "kelvarin_core/counters.hpp"
#include "kelvarin_node/exec.hpp"
#include "support/node_fixture.hpp"

namespace t = kelvarin_node::testing;
using t::Json;
using t::List;

namespace {

struct Committed {
    Json chain;
    uint64_t sha3_bytes = 0;
};

// Commits `block` onto a copy of `chain` on the route, counting what the commit hashes.
Committed commit_counting(const Json& chain, const Json& block, bool sequential) {
    Committed out{chain, 0};
    const uint64_t before = kelvarin_core::counters::sha3_bytes();
    auto r = kelvarin_node::exec::commit_with(out.chain, sequential, false, block);
    out.sha3_bytes = kelvarin_core::counters::sha3_bytes() - before;
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return out;
}

}  // namespace

TEST(ExecRoutes, CommitAfterReExecutionTakesTheRememberedResult) {
    t::DevnetHome home;
    const Json chain = home.open(0).chain;
    const List txs = t::transfers(home.faucet(), 1, 8);
    uint64_t tx_bytes = 0;
    for (const Json& tx : txs) tx_bytes += tx.canonical().size();
    for (const bool sequential : {true, false}) {
        SCOPED_TRACE(sequential ? "in order" : "executor");
        kelvarin_node::exec::forget_proposals();
        auto proposed = kelvarin_node::exec::proposal_with(chain, sequential, false, Json(txs));
        ASSERT_TRUE(proposed) << proposed.error().message;
        const Json block = t::certified(proposed->first, home.validators());

        // The vote's re-execution is remembered: the commit hashes the certificate's votes but
        // not the transactions.
        const Committed remembered = commit_counting(chain, block, sequential);
        EXPECT_LT(remembered.sha3_bytes, tx_bytes);

        // Without it the commit executes the block: its leaves and its hash cover every byte
        // twice (the certificate's votes are in the signature cache by now), and the chain it gives
        // is the same.
        kelvarin_node::exec::forget_proposals();
        const Committed executed = commit_counting(chain, block, sequential);
        EXPECT_GE(executed.sha3_bytes, 2 * tx_bytes);
        EXPECT_EQ(executed.chain, remembered.chain);
        EXPECT_EQ(*remembered.chain.get("state"), proposed->second);
    }
}

TEST(ExecRoutes, RememberedProposalIsNotTakenForAnotherBatchOrHead) {
    t::DevnetHome home;
    const Json chain = home.open(0).chain;
    kelvarin_node::exec::forget_proposals();
    for (const bool sequential : {true, false}) {
        SCOPED_TRACE(sequential ? "in order" : "executor");
        const Json batch(t::transfers(home.faucet(), 1, 2));
        auto first = kelvarin_node::exec::proposal_with(chain, sequential, false, batch);
        ASSERT_TRUE(first);
        // Another batch on the same head is executed afresh.
        auto other =
            kelvarin_node::exec::proposal_with(chain, sequential, false, Json(List{t::transfer(home.faucet(), 1, 5)}));
        ASSERT_TRUE(other);
        EXPECT_NE(*other->first.get("hash"), *first->first.get("hash"));
        // The same batch on a head whose state differs is refused as in-order execution refuses it.
        Json moved = chain;
        ASSERT_TRUE(
            kelvarin_node::exec::commit_with(moved, sequential, false, t::certified(other->first, home.validators())));
        EXPECT_FALSE(kelvarin_node::exec::proposal_with(moved, sequential, false, batch));
    }
}
