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

// Deposits. A deposit proves that its hidden note holds exactly the amount the chain debits: it
// is a transfer-mode proof that spends the public source note (DEPOSIT_SOURCE_TAG, 0, amount),
// alone in a tree of height 1, into the hidden note and the empty note (0, 0, 0). Every public
// input except the hidden note's commitment is fixed by the amount, so the chain rebuilds them
// itself and the statement's balance check does the rest.
inline constexpr uint64_t DEPOSIT_SOURCE_TAG = 0xC0DE0003;
inline constexpr uint64_t DEPOSIT_TREE_DEPTH = 1;
Note deposit_source(uint64_t amount);
PoolV2PublicInputs deposit_inputs(const Digest& commitment, uint64_t amount);
std::expected<Proof, std::string> prove_deposit(const Note& note, const ProofOptions& options = {});
std::expected<void, std::string> verify_deposit(Proof proof, const Digest& commitment, uint64_t amount);

}  // namespace kelvarin_stark::prover_v2
