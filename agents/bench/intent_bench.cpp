// Reading the facts of an instruction must stay linear in its length: instructions come from
// outside, and a long one full of numbers or lead-ins must not stall the agent's worker.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvarin_agents/intent.hpp"

static std::string repeated(std::string_view piece, int64_t times) {
    std::string out;
    out.reserve(piece.size() * size_t(times));
    for (int64_t i = 0; i < times; ++i) out += piece;
    return out;
}

static void BM_FactsOfManyAmounts(benchmark::State& s) {
    const std::string text = repeated("pay zuq \u3000 7 then ", s.range(0));
    for (auto _ : s) benchmark::DoNotOptimize(kelvarin_kwp::intent::extract_facts(text));
    s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_FactsOfManyAmounts)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();

static void BM_FactsOfManyLeadIns(benchmark::State& s) {
    const std::string text = repeated("call the mint  ", s.range(0));
    for (auto _ : s) benchmark::DoNotOptimize(kelvarin_kwp::intent::extract_facts(text));
    s.SetComplexityN(s.range(0));
}
BENCHMARK(BM_FactsOfManyLeadIns)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();
