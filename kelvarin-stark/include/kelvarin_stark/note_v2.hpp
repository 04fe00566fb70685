#pragma once
// The public inputs of a pool v2 spend as field elements.
#include <array>
#include <vector>

#include "kelvarin_stark/field.hpp"

namespace kelvarin_stark::note_v2 {

using field::Felt;
using Digest = std::array<Felt, 4>;

// Domain tags hashed first into every note commitment and every nullifier.
inline constexpr uint64_t NOTE_TAG = 0xC0DE0001;
inline constexpr uint64_t NULLIFIER_TAG = 0xC0DE0002;

struct PoolV2PublicInputs {
    Digest root{};
    Digest nullifier{};
    Digest aux1{};
    Digest aux2{};
    Felt mode;
    Felt out_amount;
    Felt recipient;
    Felt depth;

    // The 20 elements in the order the transcript absorbs them.
    std::vector<Felt> elements() const;
};

}  // namespace kelvarin_stark::note_v2
