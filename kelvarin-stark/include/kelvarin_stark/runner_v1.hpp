#pragma once
// The prover-verifier of the first pool, built on the pool v2 statement: a v1 spend is a
// transfer-mode proof whose first output is the new note and whose second output is the public
// note (recipient, fee, payout + fee), so that the spent amount covers the new note, the payout and
// the pool fee exactly. The fee sits in the note's second field so that the split between payout
// and fee is proved too: the same proof never passes with the two re-split.
#include <expected>
#include <string>

#include "kelvarin_core/json.hpp"
#include "kelvarin_stark/prover_v2.hpp"

namespace kelvarin_stark::runner_v1 {

// The spend public inputs of the first pool as the statement's inputs.
struct V1Inputs {
    note_v2::Digest root{};
    note_v2::Digest nullifier{};
    note_v2::Digest out_commitment{};
    uint64_t fee = 0;
    uint64_t payout = 0;
    Felt recipient;
    uint64_t depth = 0;
};

// The public note that carries a spend's payout and fee out of the proof, binding each of them.
prover_v2::Note public_note(const V1Inputs& inputs);
prover_v2::PoolV2PublicInputs statement_inputs(const V1Inputs& inputs);
std::expected<V1Inputs, std::string> parse_inputs(const kelvarin_core::json::Json& public_inputs);
// Answers one request ({"op":"verify","proof_hex":...,"public_inputs":...}) with {"valid":bool};
// a request that cannot be read is an error text.
std::expected<bool, std::string> answer(std::string_view request);

}  // namespace kelvarin_stark::runner_v1
