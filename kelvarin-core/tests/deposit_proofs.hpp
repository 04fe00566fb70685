#pragma once
// Deposit policies with real deposit proofs made by our prover, memoised per note because a
// proof takes a noticeable fraction of a second to make.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/rescue.hpp"
#include "kelvarin_stark/prover_v2.hpp"

namespace pool_test {

namespace prover = kelvarin_stark::prover_v2;

inline std::string note_text(const prover::Note& note) {
    const auto d = prover::note_commitment(note);
    return kelvarin_core::rescue::digest_hex({d[0].v, d[1].v, d[2].v, d[3].v});
}

// The hex text of a deposit proof for `note`.
inline std::string deposit_proof(const prover::Note& note) {
    static std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> made;
    auto key = std::tuple{note.a.v, note.b.v, note.amount};
    if (auto it = made.find(key); it != made.end()) return it->second;
    auto proof = prover::prove_deposit(note);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error());
    if (!proof) return "00";
    return made[key] = kelvarin_core::hex::encode(proof->to_bytes());
}

// {"commitment": the note's commitment, "proof": its deposit proof}.
inline kelvarin_core::json::Json deposit_policy(const prover::Note& note) {
    kelvarin_core::json::Json p = kelvarin_core::json::Json::object();
    p.set("commitment", note_text(note));
    p.set("proof", deposit_proof(note));
    return p;
}

}  // namespace pool_test
