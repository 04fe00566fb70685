#pragma once
// Proving and verifying pool v2 spends.
#include <expected>
#include <string>
#include <vector>

#include "kelvarin_stark/air_v2.hpp"
#include "kelvarin_stark/note_v2.hpp"
#include "kelvarin_stark/stark.hpp"

namespace kelvarin_stark::prover_v2 {

using note_v2::Digest;
using note_v2::PoolV2PublicInputs;

// Least conjectured security a pool proof must offer.
inline constexpr uint32_t MIN_SECURITY_BITS = 95;

// A note: two free fields and its amount.
struct Note {
    Felt a;
    Felt b;
    uint64_t amount = 0;
};

// What the spender knows. In a withdrawal the outputs only carry the amount split (the input
// amount and zero) that the statement's balance check needs.
struct SpendWitness {
    uint64_t mode = 1;
    Note input;
    uint64_t index = 0;
    std::vector<Digest> siblings;  // one per level, leaf level first
    Note out1;
    Note out2;
    uint64_t out_amount = 0;
    Felt recipient;
};

Digest note_commitment(const Note& note);
Digest nullifier(Felt a, uint64_t index);

// Builds the 39 × 512 trace (column-major) and the public inputs it proves.
std::pair<std::vector<std::vector<Felt>>, PoolV2PublicInputs> build_trace(const SpendWitness& witness);
std::expected<Proof, std::string> prove_spend_v2(const SpendWitness& witness, const ProofOptions& options = {});
// "verification failed: " and the verifier's description on failure.
std::expected<void, std::string> verify_spend_v2(Proof proof, PoolV2PublicInputs public_inputs);

}  // namespace kelvarin_stark::prover_v2
