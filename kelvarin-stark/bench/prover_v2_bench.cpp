// Cost of proving and of verifying one pool v2 spend at the genesis tree depth.
#include <benchmark/benchmark.h>

#include "kelvarin_stark/prover_v2.hpp"

namespace {

using namespace kelvarin_stark;
using field::Felt;

prover_v2::SpendWitness witness() {
    prover_v2::SpendWitness w;
    w.mode = 1;
    // The amounts must balance: the 1000 spent here equals the 400 and 600 of the two outputs
    // below.
    w.input = {Felt(1), Felt(2), 1000};
    w.index = 12345;
    // One sibling per level gives a tree of depth 20, the deepest the statement accepts; index
    // 12345 fits, being below 2^20. The values can be arbitrary because the witness carries no
    // root to match.
    for (size_t i = 0; i < 20; ++i) w.siblings.push_back({Felt(i), Felt(i + 1), Felt(i + 2), Felt(i + 3)});
    w.out1 = {Felt(3), Felt(4), 400};
    w.out2 = {Felt(5), Felt(6), 600};
    return w;
}

void BM_ProveSpendV2(benchmark::State& state) {
    const auto w = witness();
    for (auto _ : state) benchmark::DoNotOptimize(prover_v2::prove_spend_v2(w));
}
BENCHMARK(BM_ProveSpendV2)->Unit(benchmark::kMillisecond);

void BM_VerifySpendV2(benchmark::State& state) {
    const auto w = witness();
    // Proving returns only the proof, so the public inputs to check it against come from building
    // the trace separately, outside the timed loop.
    const auto pi = prover_v2::build_trace(w).second;
    const auto bytes = prover_v2::prove_spend_v2(w)->to_bytes();
    state.counters["proof_bytes"] = double(bytes.size());
    for (auto _ : state) {
        // Verification consumes its proof, so each pass parses a new one and the measured time
        // includes that parsing.
        auto proof = Proof::from_bytes(bytes);
        benchmark::DoNotOptimize(prover_v2::verify_spend_v2(std::move(*proof), pi));
    }
}
BENCHMARK(BM_VerifySpendV2)->Unit(benchmark::kMillisecond);

}  // namespace
