// Proofs of pool v2 spends: honest proofs verify, everything altered is refused.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kelvarin_stark/prover_v2.hpp"
#include "stark_detail.hpp"

namespace {

using namespace kelvarin_stark;
using field::Felt;
using prover_v2::SpendWitness;

// The outputs balance the input, 700 + 77 = 777. Index 2 is binary 10, so the depth must be at
// least 2 for the leaf to lie in the tree.
SpendWitness transfer(size_t depth) {
    SpendWitness w;
    w.mode = 1;
    w.input = {Felt(5), Felt(6), 777};
    w.index = 2;
    for (size_t i = 0; i < depth; ++i) w.siblings.push_back({Felt(i + 1), Felt(2), Felt(3), Felt(4)});
    w.out1 = {Felt(7), Felt(8), 700};
    w.out2 = {Felt(9), Felt(10), 77};
    return w;
}

struct Proved {
    Proof proof;
    prover_v2::PoolV2PublicInputs pi;
};

Proved prove_transfer(size_t depth, ProofOptions options = {}) {
    auto w = transfer(depth);
    // The trace is built here just for its public inputs, since prove_spend_v2 hands back only the
    // proof.
    auto pi = prover_v2::build_trace(w).second;
    auto proof = prover_v2::prove_spend_v2(w, options);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error());
    return {*proof, pi};
}

TEST(ProverV2, honest_proof_verifies_and_survives_serialization) {
    auto [proof, pi] = prove_transfer(3);
    ASSERT_TRUE(prover_v2::verify_spend_v2(proof, pi));
    auto bytes = proof.to_bytes();
    EXPECT_LT(bytes.size(), 500'000u);
    bytes.push_back(0xAB);  // trailing bytes are not part of the proof
    auto back = Proof::from_bytes(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(prover_v2::verify_spend_v2(*back, pi));
}

TEST(ProverV2, withdrawal_at_full_depth_verifies) {
    SpendWitness w;
    w.mode = 2;
    w.input = {Felt(1), Felt(2), 50};
    // All 20 index bits are set, so this is the last leaf and the path is a right child at every
    // level.
    w.index = (1u << 20) - 1;
    for (size_t i = 0; i < 20; ++i) w.siblings.push_back({Felt(i), Felt(i), Felt(i), Felt(i)});
    w.out1 = {Felt(), Felt(), 50};
    w.out_amount = 50;
    w.recipient = Felt(424242);
    auto pi = prover_v2::build_trace(w).second;
    auto proof = prover_v2::prove_spend_v2(w);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_TRUE(prover_v2::verify_spend_v2(*proof, pi));
    // In a withdrawal aux1 begins with the recipient, where a transfer has the commitment of its
    // first output.
    EXPECT_EQ(pi.aux1[0], Felt(424242));
}

TEST(ProverV2, every_changed_public_element_is_refused) {
    auto [proof, pi] = prove_transfer(2);
    for (size_t i = 0; i < 20; ++i) {
        auto bad = pi;
        // The slots point into this round's fresh copy, so exactly one element differs from the
        // proved statement: mode at 0, root at 1 to 4, nullifier at 5 to 8, out_amount at 9, aux1
        // at 10 to 13, aux2 at 14 to 17, then recipient and depth.
        Felt* slots[20] = {&bad.mode};
        for (size_t k = 0; k < 4; ++k) slots[1 + k] = &bad.root[k], slots[5 + k] = &bad.nullifier[k];
        slots[9] = &bad.out_amount;
        for (size_t k = 0; k < 4; ++k) slots[10 + k] = &bad.aux1[k], slots[14 + k] = &bad.aux2[k];
        slots[18] = &bad.recipient, slots[19] = &bad.depth;
        *slots[i] += Felt(1);
        auto r = prover_v2::verify_spend_v2(proof, bad);
        ASSERT_FALSE(r) << "element " << i;
        EXPECT_TRUE(r.error().starts_with("verification failed: ")) << r.error();
    }
}

TEST(ProverV2, tampered_bytes_are_refused_or_unreadable) {
    auto [proof, pi] = prove_transfer(2);
    const auto bytes = proof.to_bytes();
    // Starts after the 14 context bytes; the stride limits the walk to at most 97 positions
    // however long the proof is.
    for (size_t at = 14; at < bytes.size(); at += bytes.size() / 97 + 1) {
        auto bad = bytes;
        bad[at] ^= 0x10;
        auto parsed = Proof::from_bytes(bad);
        if (parsed) {
            EXPECT_FALSE(prover_v2::verify_spend_v2(*parsed, pi)) << "byte " << at;
        }
    }
    // Losing even the final byte must make the proof unreadable, although extra bytes at the end
    // are accepted.
    for (size_t cut : {size_t(0), size_t(10), bytes.size() / 2, bytes.size() - 1})
        EXPECT_FALSE(Proof::from_bytes(std::span(bytes).first(cut))) << cut;
}

TEST(ProverV2, weak_options_and_wrong_shapes_are_refused) {
    ProofOptions weak;
    weak.num_queries = 20;  // 4 bits per query: 79 bits
    // The prover accepts the weak options; it is the verifier that must turn the proof down.
    auto [proof, pi] = prove_transfer(2, weak);
    auto r = prover_v2::verify_spend_v2(proof, pi);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("security"), std::string::npos) << r.error();

    auto [good, pi2] = prove_transfer(2);
    auto wide = good;
    // Only the declared shape changes, while the body still belongs to a 39 by 512 trace.
    wide.trace_width = 40;
    EXPECT_FALSE(prover_v2::verify_spend_v2(wide, pi2));
    auto longer = good;
    longer.trace_length = 1024;
    EXPECT_FALSE(prover_v2::verify_spend_v2(longer, pi2));
}

// Hostile bytes: whatever the reader accepts, the verifier refuses without crashing.
TEST(ProverV2, random_mutations_and_garbage_are_refused_without_harm) {
    auto [proof, pi] = prove_transfer(2);
    const auto bytes = proof.to_bytes();
    // The fixed seed repeats the same sequence of draws in each run, so a reported round can be
    // repeated.
    std::mt19937_64 rng(2026);
    for (int round = 0; round < 300; ++round) {
        auto bad = bytes;
        switch (round % 4) {
            case 0:
                // The bound is drawn again on each pass, giving between one and four changes. The
                // mask is 1 to 255, so no single change leaves its byte as it was.
                for (int k = 0; k < 1 + int(rng() % 4); ++k) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
                break;
            // The remainder is below the current size, so at least one byte is cut off.
            case 1: bad.resize(rng() % bad.size()); break;
            case 2: bad.insert(bad.begin() + std::ptrdiff_t(rng() % bad.size()), uint8_t(rng())); break;
            default:
                bad.assign(rng() % 4096, 0);
                for (auto& b : bad) b = uint8_t(rng());
                // Keep a plausible context so that the reader goes further.
                if (bad.size() > 14) std::copy(bytes.begin(), bytes.begin() + 14, bad.begin());
        }
        auto parsed = Proof::from_bytes(bad);
        if (parsed) {
            EXPECT_FALSE(prover_v2::verify_spend_v2(*parsed, pi)) << "round " << round;
        }
    }
}

TEST(ProverV2, unsatisfied_statement_cannot_be_proved) {
    auto w = transfer(2);
    // The outputs now make 700 + 78 = 778 against 777.
    w.out2.amount += 1;  // outputs exceed the input
    EXPECT_FALSE(prover_v2::prove_spend_v2(w));
}

// A dishonest prover that commits to a broken trace and cuts the composition polynomial down to
// its degree bound is caught at the out-of-domain check.
TEST(ProverV2, dishonest_prover_of_a_broken_trace_is_refused) {
    struct Case {
        const char* what;
        std::function<void(SpendWitness&)> change;
    };
    const Case cases[] = {
        {"outputs exceed the input", [](SpendWitness& w) { w.out2.amount += 1; }},
        {"withdrawal pays more than the note", [](SpendWitness& w) {
             // Out1 keeps the note's 777 while the payout becomes 782, so those two amounts are
             // what disagree.
             w.mode = 2;
             w.out1 = {Felt(), Felt(), w.input.amount};
             w.out2 = {};
             w.out_amount = w.input.amount + 5;
         }},
    };
    for (const auto& c : cases) {
        auto w = transfer(2);
        c.change(w);
        auto [trace, pi] = prover_v2::build_trace(w);
        air_v2::PoolV2Air air(39, 512, pi);
        // Goes around prove_spend_v2, which refuses such a witness as the test above shows. The
        // final true selects the cutting down of the composition polynomial.
        auto proof = detail::prove_with(air, trace, pi.elements(), ProofOptions{}, true);
        ASSERT_TRUE(proof) << c.what;
        auto r = prover_v2::verify_spend_v2(*proof, pi);
        ASSERT_FALSE(r) << c.what;
        // The message matters: a refusal for another reason would not show that the out-of-domain
        // check does its work.
        EXPECT_NE(r.error().find("constraint evaluations do not match"), std::string::npos) << r.error();
    }
}

}  // namespace
