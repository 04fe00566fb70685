// The curve precompiles: alt_bn128 add, mul and pairing check by number of pairs, and the
// KZG point evaluation on a valid mainnet-setup opening.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_evm/curves.hpp"

namespace curves = kelvarin_evm::curves;

namespace {

std::vector<std::uint8_t> unhex(const std::string& s) { return *kelvarin_core::hex::decode(s); }

const std::string G1 = "0000000000000000000000000000000000000000000000000000000000000001"
                       "0000000000000000000000000000000000000000000000000000000000000002";
const std::string NEG_G1 = "0000000000000000000000000000000000000000000000000000000000000001"
                           "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
const std::string G2 = "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
                       "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
                       "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
                       "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
// A blob opening made by micro-eth-signer over the mainnet setup.
const std::string KZG_INPUT =
    "01f8e4a9f8b82900fab69bcb32fea25c0eb74c4b9562cf489eaa14d51e0ebe305832c6794b536d8fd9ef9aa430c47cdc"
    "f7f938664656f18a3d380406b915534e387fdd2b7f1e6e957cf61527bb2e16b2796350e792b7022c00c0ec151ef3febc"
    "8e52146ec0adcc1b305a7ff91738daef7ccbf046e72c0c714e3c2a1af880c591e4a1ee6e1df9857f0156c3e7ad266c97"
    "8739f8fe1192b1e3c6102d7cf302f5ef19e158b0fb36574eaa555caa3e1d03f7fba3f7afab5fc2c0f700d7dd3ece059c";

void run(benchmark::State& state, curves::PrecompileResult (*f)(std::span<const std::uint8_t>),
         const std::vector<std::uint8_t>& input) {
    for (auto _ : state) {
        auto r = f(input);
        if (!r.ok) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_Bn254Add(benchmark::State& state) { run(state, curves::bn254_add, unhex(G1 + NEG_G1.substr(0, 64) + G1.substr(64))); }
void BM_Bn254Mul(benchmark::State& state) {
    run(state, curves::bn254_mul, unhex(G1 + "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000000"));
}
// Pairs alternate e(G1, G2) and e(-G1, G2), so an even count checks true.
void BM_Bn254Pairing(benchmark::State& state) {
    std::string input;
    for (int i = 0; i < state.range(0); ++i) input += (i % 2 ? NEG_G1 : G1) + G2;
    run(state, curves::bn254_pairing, unhex(input));
}
void BM_KzgPointEvaluation(benchmark::State& state) { run(state, curves::kzg_point_evaluation, unhex(KZG_INPUT)); }

}  // namespace

BENCHMARK(BM_Bn254Add);
BENCHMARK(BM_Bn254Mul);
BENCHMARK(BM_Bn254Pairing)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KzgPointEvaluation)->Unit(benchmark::kMillisecond);
