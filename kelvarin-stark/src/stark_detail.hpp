#pragma once
// The prover's inner entry, open to the tests that play a dishonest prover.
#include "kelvarin_stark/stark.hpp"

namespace kelvarin_stark::detail {

// With `drop_excess_degree`, a trace that breaks the statement is still "proved": the part of
// the composition polynomial above its degree bound is silently dropped, as a cheating prover
// would, and the verifier must refuse the result.
std::expected<Proof, std::string> prove_with(const Air& air, const std::vector<std::vector<Felt>>& trace,
                                             std::span<const Felt> public_elements, const ProofOptions& options,
                                             bool drop_excess_degree);

}  // namespace kelvarin_stark::detail
