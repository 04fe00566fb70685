// Parse, canonical write and digest of a state document of about 1 MB.
#include <benchmark/benchmark.h>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/keccak.hpp"
#include "state_text.hpp"

using kelvarin_core::json::Json;

namespace {

using kelvarin_bench::make_state_text;

void BM_parse(benchmark::State& st) {
    const std::string text = make_state_text();
    for (auto _ : st) benchmark::DoNotOptimize(Json::parse(text));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_canonical(benchmark::State& st) {
    const Json v = *Json::parse(make_state_text());
    std::string buf;
    for (auto _ : st) {
        buf.clear();
        v.write_canonical(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(buf.size()));
}

void BM_parse_canonical_digest(benchmark::State& st) {
    const std::string text = make_state_text();
    for (auto _ : st) benchmark::DoNotOptimize(kelvarin_core::json::digest(*Json::parse(text)));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

// SHA3-256 over 1 MB: the digest every hash of the chain goes through, and the sponge of the
// library's own Keccak on the same bytes.
void BM_sha3_256_digest(benchmark::State& st) {
    const std::string text(1 << 20, 'x');
    for (auto _ : st) benchmark::DoNotOptimize(kelvarin_core::json::sha3_256(text));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_sha3_256_keccak(benchmark::State& st) {
    const std::string text(1 << 20, 'x');
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    for (auto _ : st) benchmark::DoNotOptimize(kelvarin_core::keccak::sha3_256(bytes));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_sha3_256_digest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sha3_256_keccak)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_canonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_canonical_digest)->Unit(benchmark::kMillisecond);
