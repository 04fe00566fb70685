// Shielded deposits of both pools bind the note to the amount the chain debits: the deposit
// proof is checked against a commitment and the debited amount, so a note worth more than was
// paid never enters a tree.
#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.hpp"
#include "deposit_proofs.hpp"
#include "pool_chain_fixture.hpp"
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/stark.hpp"
#include "kelvarin_core/stark_v2.hpp"

using namespace kelvarin_core;
using json::i128;
using json::Json;
using kelvarin_stark::field::Felt;
using pool_test::obj;
namespace prover = kelvarin_stark::prover_v2;

namespace {

struct PoolKind {
    std::string kind;
    std::string member;
    std::string invalid;
    std::string needs_proof;
    std::string overflow_text;
    i128 overflow_amount;
};

const PoolKind POOLS[] = {
    {"stark_deposit", "stark_pool", "invalid stark deposit proof",
     "stark_deposit requires a proof that the commitment holds the deposited amount (policy: commitment, proof)",
     "stark deposit amount out of note range", i128(1) << 32},
    {"stark_v2_deposit", "stark_pool_v2", "invalid stark v2 deposit proof",
     "stark_v2_deposit requires a proof that the commitment holds the deposited amount (policy: commitment, proof)",
     "invalid amount", i128(1) << 63},
};

class DepositBinding : public pool_test::PoolChain {
protected:
    const Json& pool(const PoolKind& p) const { return *state.get(p.member); }
};

TEST_F(DepositBinding, DepositTableForBothPools) {
    // Enough balance for the overflow rows to reach the amount checks of the pools.
    stark::set_balance(state, me, (i128(1) << 62));
    const prover::Note n900{Felt(11), Felt(12), 900};
    const prover::Note n1{Felt(13), Felt(14), 1};
    const prover::Note n0{Felt(15), Felt(16), 0};
    for (const PoolKind& p : POOLS) {
        struct Case {
            std::string name;
            i128 amount;
            Json policy;
            std::string refusal;  // empty: accepted
        };
        Json mixed = pool_test::deposit_policy(n1);
        mixed.set("commitment", pool_test::note_text(n900));
        const Case cases[] = {
            {"matching", 900, pool_test::deposit_policy(n900), ""},
            {"one unit paid for a 900-unit note", 1, pool_test::deposit_policy(n900), p.invalid},
            {"900 paid, proof of another note", 1, mixed, p.invalid},
            {"more paid than the note holds", 901, pool_test::deposit_policy(n900), p.invalid},
            {"zero", 0, pool_test::deposit_policy(n0), p.kind == "stark_deposit"
                                                          ? "invalid stark deposit amount or insufficient balance"
                                                          : "invalid stark v2 deposit amount or insufficient balance"},
            {"overflow", p.overflow_amount, pool_test::deposit_policy(n900), p.overflow_text},
            {"legacy form without proof", 900, obj({{"commitment", pool_test::note_text(n900)}}), p.needs_proof},
            {"proof not hex", 900, obj({{"commitment", pool_test::note_text(n900)}, {"proof", "xyz"}}),
             p.kind == "stark_deposit" ? "malformed stark deposit proof" : "malformed stark v2 deposit proof"},
        };
        for (const Case& c : cases) {
            const std::string before = state.canonical();
            auto r = apply(sign(c.amount, p.kind, c.policy));
            if (c.refusal.empty()) {
                ASSERT_TRUE(r) << p.kind << " " << c.name << ": " << r.error().message;
                const auto& leaves = *pool(p).get("leaves")->as_list();
                EXPECT_EQ(*leaves.back().as_str(), pool_test::note_text(n900));
                EXPECT_EQ(core::int_member(pool(p), "total_in"), 900);
            } else {
                --nonce;
                ASSERT_FALSE(r) << p.kind << " " << c.name;
                EXPECT_EQ(r.error().message, c.refusal) << p.kind << " " << c.name;
                EXPECT_EQ(state.canonical(), before) << p.kind << " " << c.name;
            }
        }
    }
}

TEST_F(DepositBinding, LegacyFormReplaysOnlyFromTheNodesOwnCertifiedStore) {
    const Json legacy = obj({{"commitment", pool_test::note_text({Felt(1), Felt(2), 10})}});
    EXPECT_FALSE(apply(sign(10, "stark_v2_deposit", legacy)));
    --nonce;
    core::CertifiedReplay replay;
    EXPECT_TRUE(apply(sign(10, "stark_v2_deposit", legacy)));
    EXPECT_TRUE(apply(sign(10, "stark_deposit", legacy)));
}

}  // namespace
