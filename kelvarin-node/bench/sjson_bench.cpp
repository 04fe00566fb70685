// The node's strict reader on what admission reads (a signed transaction body) and on a state
// document of about 1 MB, beside the chain library's reader on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvarin_core/json.hpp"
#include "kelvarin_node/sjson.hpp"
#include "../../kelvarin-core/bench/state_text.hpp"

namespace {

using kelvarin_core::json::Json;

// A transfer as clients post it: hex public key and signature of ML-DSA-65 sizes.
std::string make_tx_text() {
    std::string pub(1952 * 2, 'a'), sig(3309 * 2, 'b');
    for (size_t i = 0; i < pub.size(); i += 7) pub[i] = char('0' + i % 10);
    for (size_t i = 0; i < sig.size(); i += 5) sig[i] = char('0' + i % 10);
    return "{\"tx\":{\"amount\":125000,\"chain_id\":\"kelvarin-devnet\",\"fee\":1000,\"from\":\"kelv1"
           "0123456789abcdef0123456789abcdef01234567\",\"kind\":\"transfer\",\"nonce\":42,\"payload\":{"
           "\"memo\":\"caf\\u00e9 au lait\"},\"public_key\":\"" +
           pub + "\",\"signature\":\"" + sig + "\",\"to\":\"kelv1fedcba9876543210fedcba9876543210fedcba98\"}}";
}

using kelvarin_bench::make_state_text;

void BM_strict_tx_body(benchmark::State& st) {
    const std::string text = make_tx_text();
    for (auto _ : st) benchmark::DoNotOptimize(kelvarin_node::sjson::parse_strict(text, kelvarin_node::sjson::NETWORK_LIMITS));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_strict_state(benchmark::State& st) {
    const std::string text = make_state_text();
    for (auto _ : st) benchmark::DoNotOptimize(kelvarin_node::sjson::parse_strict(text, kelvarin_node::sjson::FILE_LIMITS));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_chain_state(benchmark::State& st) {
    const std::string text = make_state_text();
    for (auto _ : st) benchmark::DoNotOptimize(Json::parse(text));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_strict_tx_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_strict_state)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain_state)->Unit(benchmark::kMillisecond);
