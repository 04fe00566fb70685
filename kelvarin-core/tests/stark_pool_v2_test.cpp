// The second shielded pool end to end: notes deposited, spent by STARK proofs made with our own
// prover, withdrawn, committed in blocks and replayed; and every refusal on the way.
#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.hpp"
#include "deposit_proofs.hpp"
#include "pool_chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/rescue.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"
#include "kelvarin_stark/prover_v2.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using json::List;
using kelvarin_stark::field::Felt;
namespace prover = kelvarin_stark::prover_v2;

namespace {

using pool_test::obj;

// The two digest types hold the same four field elements, as plain integers on the rescue side and
// as Felt on the prover side. These two helpers convert lane by lane and keep the order, so a
// digest survives a round trip.
rescue::Digest to_rescue(const prover::Digest& d) { return {d[0].v, d[1].v, d[2].v, d[3].v}; }
prover::Digest to_felts(const rescue::Digest& d) { return {Felt(d[0]), Felt(d[1]), Felt(d[2]), Felt(d[3])}; }

// Writes each element as a decimal string, four to a digest. The refusal table below shows that a
// list of three is turned down as malformed.
Json digest_list(const prover::Digest& d) {
    List l;
    for (Felt f : d) l.emplace_back(std::to_string(f.v));
    return Json(std::move(l));
}

// Builds the exact shape the chain accepts: mode and depth are JSON integers, while amounts,
// recipient and digest elements are decimal strings. The type matters, since a mode of "1" as a
// string is refused, and so does the member set, since one extra name is refused too.
Json inputs_json(const prover::PoolV2PublicInputs& pi) {
    return obj({{"mode", i128(pi.mode.v)},
                {"root", digest_list(pi.root)},
                {"nullifier", digest_list(pi.nullifier)},
                {"out_amount", std::to_string(pi.out_amount.v)},
                {"aux1", digest_list(pi.aux1)},
                {"aux2", digest_list(pi.aux2)},
                {"recipient", std::to_string(pi.recipient.v)},
                {"depth", i128(pi.depth.v)}});
}

// Reads the sibling digests for a leaf out of the pool record as it stands now. The depth has to
// be the pool's own for the proof to fit it: 20 for the fixture's pool, 1 for the small pool in
// the last test.
std::vector<prover::Digest> path_of(const Json& pool, size_t index, size_t depth) {
    std::vector<prover::Digest> out;
    for (const auto& d : pool_test::auth_path(pool, index, depth)) out.push_back(to_felts(d));
    return out;
}

// Proof and public inputs are kept apart so that a test can pair a good proof with altered inputs,
// or the other way round.
struct Spend {
    Json proof;
    Json inputs;
};

// The public inputs come from the trace built for the same witness that is then proved, so the two
// halves of the result describe one spend.
Spend prove(const prover::SpendWitness& w) {
    auto pi = prover::build_trace(w).second;
    auto proof = prover::prove_spend_v2(w);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error());
    return {Json(hex::encode(proof->to_bytes())), inputs_json(pi)};
}

// The first three builders sign a transaction and return it without applying it; the last three
// fill in a witness for prove(). The usual path is deposit, then a witness read from the updated
// pool, then prove, then transfer or withdraw.
class StarkV2Chain : public pool_test::PoolChain {
protected:
    // Returns a reference into the state, looked up afresh on each call. Don't hold it across an
    // assignment to state or an erase of the record.
    const Json& pool() const { return *state.get("stark_pool_v2"); }
    size_t leaf_count() const { return size_t(core::int_member(pool(), "leaf_count")); }
    // The amount is public and travels as the transaction amount; the policy carries the
    // commitment and the proof that it holds that amount.
    Json deposit(const prover::Note& note) {
        return sign(i128(note.amount), "stark_v2_deposit", pool_test::deposit_policy(note));
    }
    // The transaction amount is zero because the value moves inside the proof; a signed amount of
    // 5 is refused below.
    Json transfer(const Spend& s) {
        return sign(0, "stark_v2_transfer", obj({{"proof", s.proof}, {"public_inputs", s.inputs}}));
    }
    // The recipient appears twice: as an address in the policy and as a field element in the
    // public inputs. The chain compares them, so a withdrawal can't be redirected by changing the
    // address alone.
    Json withdraw(const Spend& s, const std::string& to) {
        return sign(0, "stark_v2_withdraw", obj({{"proof", s.proof}, {"public_inputs", s.inputs}, {"recipient", to}}));
    }
    // The note must already be in the pool at this index, because the path is taken from the
    // current state. Mode and outputs are left for the callers below to set.
    prover::SpendWitness spend_of(const prover::Note& note, size_t index) const {
        prover::SpendWitness w;
        w.input = note;
        w.index = index;
        w.siblings = path_of(pool(), index, 20);
        return w;
    }
    // Splits one note into two whose amounts add up to the input: 900 with first = 600 gives 600
    // and 300. The subtraction is unsigned, so first must not exceed the note's amount. The
    // offsets 100 and 200 keep the two outputs distinct from each other and from the input.
    prover::SpendWitness transfer_of(const prover::Note& note, size_t index, uint64_t first) const {
        auto w = spend_of(note, index);
        w.mode = 1;
        w.out1 = {Felt(note.a.v + 100), Felt(1), first};
        w.out2 = {Felt(note.a.v + 200), Felt(2), note.amount - first};
        return w;
    }
    // Withdraws the whole note, with no change note: the full amount is both the first output's
    // and the public one. The address is dereferenced after conversion, so it must be a
    // well-formed one.
    prover::SpendWitness withdraw_of(const prover::Note& note, size_t index, const std::string& to) const {
        auto w = spend_of(note, index);
        w.mode = 2;
        w.out1 = {Felt(), Felt(), note.amount};
        w.out_amount = note.amount;
        w.recipient = Felt(*stark::recipient_id(to));
        return w;
    }
};

TEST_F(StarkV2Chain, DepositTransferWithdrawInBlocksAndReplay) {
    const std::string pool_addr = stark_v2::pool_v2_address();
    const std::string to = "kelv1" + std::string(40, '5');
    const prover::Note note{Felt(11), Felt(12), 900};
    const i128 start = stark::balance_of(state, me);

    ASSERT_TRUE(core::local_finalize(t.chain, {deposit(note)}, t.validators));
    // Blocks are applied to the chain's own state. The helpers read this copy for balances and
    // paths, so it has to be fetched again after each block.
    state = *t.chain.get("state");
    EXPECT_EQ(stark::balance_of(state, pool_addr), 900);
    // The sender pays the 900 deposited and a fee of 1.
    EXPECT_EQ(stark::balance_of(state, me), start - 901);

    const auto tw = transfer_of(note, 0, 600);
    const Spend tr = prove(tw);
    auto block = core::local_finalize(t.chain, {transfer(tr)}, t.validators);
    ASSERT_TRUE(block) << block.error().message;
    state = *t.chain.get("state");
    // One leaf from the deposit and two from the transfer's outputs. The spent note's leaf stays
    // in the tree; its nullifier is what marks it as used.
    EXPECT_EQ(leaf_count(), 3u);
    EXPECT_EQ(pool().get("nullifiers")->as_list()->size(), 1u);
    // The outputs are appended in order after leaf 0, so the first one is at leaf 1. The
    // withdrawal below depends on that index.
    EXPECT_EQ(*pool().get("leaves")->as_list()->at(1).as_str(),
              rescue::digest_hex(to_rescue(prover::note_commitment(tw.out1))));
    // A transfer only reshuffles notes inside the pool, so the 900 on its address is untouched.
    EXPECT_EQ(stark::balance_of(state, pool_addr), 900);

    // Withdraw the first output note (leaf 1) to another address.
    const Spend wd = prove(withdraw_of(tw.out1, 1, to));
    block = core::local_finalize(t.chain, {withdraw(wd, to)}, t.validators);
    ASSERT_TRUE(block) << block.error().message;
    state = *t.chain.get("state");
    EXPECT_EQ(stark::balance_of(state, to), 600);
    // 900 less the 600 paid out leaves 300, the amount of the second output note, which is still
    // unspent.
    EXPECT_EQ(stark::balance_of(state, pool_addr), 300);
    EXPECT_EQ(core::int_member(pool(), "total_out"), 600);
    EXPECT_TRUE(stark_v2::assert_invariant_v2(state, pool()));
    // Deposits, payouts and fees move coins between accounts and pools, so the native supply must
    // come out the same.
    EXPECT_EQ(core::native_supply(state), core::RESEARCH_SUPPLY);
    auto replay = core::verify_chain(t.chain);
    EXPECT_TRUE(replay) << replay.error().message;

    // Replays under fresh nonces: the nullifiers are spent.
    const std::string before = state.canonical();
    EXPECT_EQ(apply(transfer(tr)).error().message, "stark v2 nullifier already spent");
    // A refused transaction leaves the state's nonce where it was, so the fixture's counter is
    // stepped back before the next one is signed.
    --nonce;
    EXPECT_EQ(apply(withdraw(wd, to)).error().message, "stark v2 nullifier already spent");
    EXPECT_EQ(state.canonical(), before);
}

TEST_F(StarkV2Chain, ProofsAreBoundToTheirInputsAndBytes) {
    const prover::Note note{Felt(21), Felt(22), 500};
    ASSERT_TRUE(apply(deposit(note)));
    const Spend good = prove(transfer_of(note, 0, 1));
    const std::string before = state.canonical();
    // Each refusal must give the expected message and leave the state byte for byte as it was. The
    // nonce is restored before the assertions, and a failing ASSERT leaves just this lambda, so
    // the later cases still run.
    auto refused = [&](const Json& proof, const Json& inputs, const std::string& message) {
        auto r = apply(transfer({proof, inputs}));
        --nonce;
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(state.canonical(), before);
    };
    std::string text = *good.proof.as_str();
    std::string flipped = text;
    // Replaces one digit with a different one that is still valid hex, so the text decodes and the
    // refusal has to come from verifying the proof.
    flipped[text.size() / 2] = flipped[text.size() / 2] == '0' ? '1' : '0';
    refused(Json(flipped), good.inputs, "invalid stark v2 proof");
    refused(Json(std::string(64, 'a')), good.inputs, "invalid stark v2 proof");
    // Dropping one digit leaves an odd count, which cannot be whole bytes, so this is malformed
    // and not merely invalid.
    refused(Json(text.substr(1)), good.inputs, "malformed stark v2 proof");
    // An even count of valid digits: here it is the length itself that is refused.
    refused(Json(std::string(1'000'002, 'a')), good.inputs, "malformed stark v2 proof");
    // A note commitment the proof does not make.
    Json other = good.inputs;
    other.set("aux2", Json(List{"1", "2", "3", "4"}));
    refused(good.proof, other, "invalid stark v2 proof");
    // A root the pool never had.
    Json stale = good.inputs;
    // The altered root would also break the proof, so this message shows that the root is checked
    // first.
    stale.set("root", Json(List{"1", "2", "3", "4"}));
    refused(good.proof, stale, "unknown or stale stark v2 root");
    // Trailing bytes after the proof are not examined.
    auto r = apply(transfer({Json(text + "00ff"), good.inputs}));
    // This transfer is accepted and spends the note, so it has to stay the last step; the refusals
    // above compare against the state before it.
    EXPECT_TRUE(r) << r.error().message;
}

TEST_F(StarkV2Chain, PublicInputAndPolicyRefusals) {
    const prover::Note note{Felt(31), Felt(32), 500};
    ASSERT_TRUE(apply(deposit(note)));
    const std::string to = "kelv1" + std::string(40, '5');
    // Both proofs spend the same note at leaf 0. A refusal records no nullifier, so either stays
    // usable until one of them is applied.
    const Spend tr = prove(transfer_of(note, 0, 1));
    const Spend wd = prove(withdraw_of(note, 0, to));
    // Takes the inputs by value, so each case alters its own copy.
    auto with = [](Json inputs, const char* key, Json value) {
        inputs.set(key, std::move(value));
        return inputs;
    };
    Json nine = tr.inputs;
    nine.set("fee", "0");
    // Still eight members, but one has the wrong name: a check on the count alone would let it
    // through.
    Json replaced = tr.inputs;
    replaced.as_object_mut()->erase("aux2");
    replaced.set("fee", "0");
    // This is 2^64 - 2^32 + 1. It fits in 64 bits and is still refused as out of range, so the
    // limit is on the value and not on its width.
    const std::string p = "18446744069414584321";
    // Cases are functions so that each transaction is signed when its turn comes, with the nonce
    // of that moment. Many altered inputs would also fail the proof; the specific messages show
    // that these checks run before it. A depth of 21 is malformed, while 19 is well formed and
    // only disagrees with this pool's 20.
    std::vector<std::pair<std::function<Json()>, std::string>> cases = {
        {[&] { return transfer({tr.proof, nine}); }, "malformed stark v2 public inputs"},
        {[&] { return transfer({tr.proof, replaced}); }, "malformed stark v2 public inputs"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "mode", i128(3))}); }, "malformed stark v2 public inputs (mode)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "mode", "1")}); }, "malformed stark v2 public inputs (mode)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "depth", i128(21))}); },
         "malformed stark v2 public inputs (depth)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "out_amount", "-1")}); },
         "malformed stark public inputs (out_amount)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "out_amount", p)}); },
         "malformed stark v2 public inputs (scalar range)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "root", Json(List{"1", "2", "3"}))}); },
         "malformed stark public inputs (root)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "nullifier", Json(List{"1", "2", "3", p}))}); },
         "malformed stark public inputs (nullifier out of field)"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "depth", i128(19))}); }, "stark v2 depth mismatch"},
        {[&] { return transfer(wd); }, "stark v2 transfer requires a transfer-mode proof"},
        {[&] { return transfer({tr.proof, with(tr.inputs, "out_amount", "1")}); },
         "stark v2 transfer must not carry an out amount or recipient"},
        {[&] { return withdraw(tr, to); }, "stark v2 withdraw requires a withdraw-mode proof"},
        {[&] { return withdraw(wd, "kelv1" + std::string(40, 'F')); }, "invalid stark v2 recipient address"},
        {[&] { return withdraw(wd, "kelv1" + std::string(40, '6')); }, "stark v2 recipient binding mismatch"},
        {[&] { return withdraw({wd.proof, with(wd.inputs, "out_amount", "0")}, to); },
         "stark v2 withdraw requires a public out amount"},
        {[&] { return withdraw({wd.proof, with(wd.inputs, "out_amount", "501")}, to); },
         "stark v2 pool balance underflow"},
        {[&] { return withdraw({wd.proof, with(wd.inputs, "aux1", Json(List{"1", "0", "0", "0"}))}, to); },
         "stark v2 withdraw aux1 must bind the recipient"},
        {[&] { return withdraw({wd.proof, with(wd.inputs, "aux2", Json(List{"0", "0", "0", "1"}))}, to); },
         "stark v2 withdraw aux2 must be the zero digest"},
        {[&] { return sign(5, "stark_v2_transfer", obj({{"proof", tr.proof}, {"public_inputs", tr.inputs}})); },
         "stark v2_transfer amount must be zero"},
        {[&] { return sign(0, "stark_v2_transfer", obj({{"proof", tr.proof}})); },
         "stark_v2_transfer requires proof and public_inputs policy"},
        {[&] { return sign(0, "stark_v2_withdraw", obj({{"proof", tr.proof}, {"public_inputs", tr.inputs}})); },
         "stark_v2_withdraw requires proof, public_inputs and recipient policy"},
        {[&] { return sign(1, "stark_v2_deposit", obj({{"commitment", std::string(64, 'A')}, {"proof", "00"}})); },
         "malformed stark digest"},
        {[&] {
             // Each element takes 16 of the 64 digits, so the first one here is 2^64 - 1: valid
             // lowercase hex, but above the field's range. The case before it fails earlier, on
             // its uppercase digits.
             return sign(1, "stark_v2_deposit",
                         obj({{"commitment", "ffffffffffffffff" + std::string(48, '0')}, {"proof", "00"}}));
         },
         "stark digest element out of field range"},
        {[&] { return sign(stark::balance_of(state, me), "stark_v2_deposit",
                           obj({{"commitment", std::string(64, '0')}, {"proof", "00"}})); },
         "invalid stark v2 deposit amount or insufficient balance"},
        {[&] { return sign(1, "stark_v2_deposit", obj({{"commitment", std::string(64, '0')}})); },
         "stark_v2_deposit requires a proof that the commitment holds the deposited amount (policy: commitment, proof)"},
        {[&] { return sign(1, "stark_v2_deposit", obj({{"commitment", std::string(64, '0')}, {"memo", "x"}})); },
         "stark_v2_deposit requires commitment and proof policy"},
    };
    for (auto& [make, message] : cases) {
        const std::string before = state.canonical();
        auto r = apply(make());
        --nonce;
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().message, message);
        EXPECT_EQ(state.canonical(), before) << message;
    }
    // Both proofs are still good after all that.
    EXPECT_TRUE(apply(withdraw(wd, to)));
}

TEST_F(StarkV2Chain, InvariantBreachAndFullTreeRefuseWithoutTrace) {
    // More on the pool address than the pool accounts for: the next deposit fails the invariant.
    stark::set_balance(state, stark_v2::pool_v2_address(), 7);
    // Taken after the stray 7 is in place, so the comparison covers the refused deposit alone and
    // not the setup.
    const std::string before = state.canonical();
    EXPECT_EQ(apply(deposit({Felt(1), Felt(2), 10})).error().message, "stark pool v2 accounting invariant violated");
    --nonce;
    EXPECT_EQ(state.canonical(), before);

    // A pool one leaf short of full takes a deposit but not a transfer's two notes.
    stark::set_balance(state, stark_v2::pool_v2_address(), 0);
    state.as_object_mut()->erase("stark_pool_v2");
    // Depth 1 gives two leaves. The old record was erased first so that a fresh pool takes its
    // place.
    ASSERT_TRUE(stark_v2::init_pool_v2(state, 1, 100));
    const prover::Note note{Felt(3), Felt(4), 10};
    ASSERT_TRUE(apply(deposit(note)));
    auto w = transfer_of(note, 0, 4);
    // The helper reads a path of 20 siblings; this pool has one level, so the path is replaced by
    // its single sibling before proving.
    w.siblings = path_of(pool(), 0, 1);
    const Spend tr = prove(w);
    const std::string full = state.canonical();
    EXPECT_EQ(apply(transfer(tr)).error().message, "stark pool v2 tree is full");
    --nonce;
    EXPECT_EQ(state.canonical(), full);
    // The refused transfer used no leaf, so one is still free. This deposit takes it and the next
    // finds the tree full.
    ASSERT_TRUE(apply(deposit({Felt(5), Felt(6), 10})));
    EXPECT_EQ(apply(deposit({Felt(7), Felt(8), 10})).error().message, "stark pool v2 tree is full");
}

}  // namespace
