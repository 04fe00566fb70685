// The first pool with its real prover-verifier: proofs made with our prover, checked by the
// stark_runner program that the chain finds next to its build tree, through apply_tx and replay.
#include <gtest/gtest.h>

#include "../../kelvarin-core/tests/deposit_proofs.hpp"
#include "../../kelvarin-core/tests/pool_chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/rescue.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_stark/runner_v1.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using json::List;
using kelvarin_stark::field::Felt;
using pool_test::obj;
namespace prover = kelvarin_stark::prover_v2;
namespace runner = kelvarin_stark::runner_v1;

namespace {

// Field elements travel as decimal strings, the form the request in the last test uses too; only
// depth is a plain number.
Json digest_list(const prover::Digest& d) {
    List l;
    for (Felt f : d) l.emplace_back(std::to_string(f.v));
    return Json(std::move(l));
}


class RunnerV1 : public pool_test::PoolChain {
protected:
    // Reads the fixture's copy of the state. After a block the copy must be loaded again from the
    // chain, or path would give siblings of the old tree.
    const Json& pool() const { return *state.get("stark_pool"); }
    std::vector<prover::Digest> path(size_t index) const {
        std::vector<prover::Digest> out;
        for (const auto& s : pool_test::auth_path(pool(), index, 20)) out.push_back({Felt(s[0]), Felt(s[1]), Felt(s[2]), Felt(s[3])});
        return out;
    }
    // A proof that `note` (leaf `index`) pays `change`, and fee plus payout to the public note.
    std::pair<Json, Json> spend(const prover::Note& note, size_t index, const prover::Note& change, uint64_t fee,
                                uint64_t payout, Felt recipient) {
        runner::V1Inputs in;
        in.fee = fee, in.payout = payout, in.recipient = recipient, in.depth = 20;
        prover::SpendWitness w;
        // Spends and withdrawals alike are proved as mode 1 transfers; what leaves the pool is the
        // second output.
        w.mode = 1;
        w.input = note;
        w.index = index;
        w.siblings = path(index);
        w.out1 = change;
        // The second output is built from fee, payout, recipient and depth, which ties the proof
        // to them. Its commitment is not among the inputs sent below; those values are sent
        // instead.
        w.out2 = runner::public_note(in);
        const auto pi = prover::build_trace(w).second;
        auto proof = prover::prove_spend_v2(w);
        EXPECT_TRUE(proof) << (proof ? "" : proof.error());
        Json inputs = obj({{"root", digest_list(pi.root)},
                           {"nullifier", digest_list(pi.nullifier)},
                           {"out_commitment", digest_list(pi.aux1)},
                           {"fee", std::to_string(fee)},
                           {"payout", std::to_string(payout)},
                           {"recipient", std::to_string(recipient.v)},
                           {"depth", i128(20)}});
        return {Json(hex::encode(proof->to_bytes())), inputs};
    }
};

TEST_F(RunnerV1, SpendAndWithdrawVerifiedByTheRunnerProgramInBlocksAndReplay) {
    // No variable: the chain finds the runner at build/kelvarin-stark/target/release/stark_runner.
    test_chain::EnvGuard env("ZAVELO_STARK_RUNNER", std::nullopt);
    const std::string to = "kelv1" + std::string(40, '3');
    const prover::Note note{Felt(9), Felt(8), 1000};
    ASSERT_TRUE(core::local_finalize(
        t.chain, {sign(1000, "stark_deposit", pool_test::deposit_policy(note))},
        t.validators));
    state = *t.chain.get("state");

    // The first spend balances as 1000 = 997 + 3, with no payout.
    const prover::Note change{Felt(7), Felt(6), 997};
    auto [proof1, inputs1] = spend(note, 0, change, 3, 0, Felt());
    auto block = core::local_finalize(
        t.chain, {sign(0, "stark_spend", obj({{"proof", proof1}, {"public_inputs", inputs1}}))}, t.validators);
    ASSERT_TRUE(block) << block.error().message;
    // The next proof needs a path for leaf 1, which exists only in the state after this block.
    state = *t.chain.get("state");

    // The withdrawal balances as 997 = 495 + 2 + 500, the last being the payout.
    const prover::Note rest{Felt(5), Felt(4), 495};
    const Felt rid(*stark::recipient_id(to));
    auto [proof2, inputs2] = spend(change, 1, rest, 2, 500, rid);
    // The same proof does not carry a larger payout, nor the same total split otherwise between
    // payout and pool fee.
    for (auto [payout, fee] : {std::pair{"501", "2"}, std::pair{"499", "3"}, std::pair{"1", "501"}}) {
        // The honest total is 502. The first case raises it to 503, while 499 + 3 and 1 + 501 keep
        // it and change only the split, so checking the sum alone would not be enough.
        Json resplit = inputs2;
        resplit.set("payout", payout);
        resplit.set("fee", fee);
        EXPECT_EQ(apply(sign(0, "stark_withdraw", obj({{"proof", proof2}, {"public_inputs", resplit}, {"recipient", to}})))
                      .error()
                      .message,
                  "invalid stark proof")
            << payout << "/" << fee;
        // Takes back the nonce of the refused transaction, so that the next one signed carries the
        // number the chain still expects.
        --nonce;
    }
    {
        Json more = inputs2;
        more.set("payout", "501");
        EXPECT_EQ(apply(sign(0, "stark_withdraw", obj({{"proof", proof2}, {"public_inputs", more}, {"recipient", to}})))
                      .error()
                      .message,
                  "invalid stark proof");
        --nonce;
    }
    // The same proof with its own inputs goes through after the refusals, so the altered attempts
    // did not use up the note.
    block = core::local_finalize(
        t.chain, {sign(0, "stark_withdraw", obj({{"proof", proof2}, {"public_inputs", inputs2}, {"recipient", to}}))},
        t.validators);
    ASSERT_TRUE(block) << block.error().message;
    state = *t.chain.get("state");
    // Of the 1000 deposited, 500 went to the recipient and 3 + 2 = 5 to fees, which leaves the
    // pool exactly the 495 of the unspent note.
    EXPECT_EQ(stark::balance_of(state, to), 500);
    EXPECT_EQ(stark::balance_of(state, stark::pool_address()), 495);
    EXPECT_EQ(core::int_member(pool(), "fees"), 5);
    // Replay has to accept both proofs again from the stored blocks, not just at the moment they
    // were added.
    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;
}

// Two outcomes are kept apart: a request that cannot be read gives an error, while a readable one
// with a bad proof gives a value that is false.
TEST(RunnerV1Requests, UnreadableRequestsAreErrorsAndBadProofsInvalid) {
    EXPECT_FALSE(runner::answer("not json"));
    EXPECT_FALSE(runner::answer(R"({"op":"prove"})"));
    const std::string inputs = R"({"depth":20,"fee":"0","nullifier":["1","2","3","4"],"out_commitment":["1","2","3","4"],)"
                               R"("payout":"0","recipient":"0","root":["1","2","3","4"]})";
    // The inputs are well formed and the proof is only two bytes long, so the proof is what fails.
    auto r = runner::answer(R"({"op":"verify","proof_hex":"00ff","public_inputs":)" + inputs + "}");
    // This asks whether there is an answer at all; the next check looks at the verdict inside it.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

}  // namespace
