// Cost of judging one received envelope (decode, key and signature checks, rate and replay
// bookkeeping), and of signing and encoding one, at a transaction-sized payload.
#include <benchmark/benchmark.h>

#include "kelvarin_p2p/envelope.hpp"

namespace {

using namespace kelvarin_p2p;
using namespace kelvarin_p2p::envelope;

const std::array<uint8_t, 32> GENESIS = [] {
    std::array<uint8_t, 32> g{};
    g.fill(0x5a);
    return g;
}();

void BM_SignAndEncode(benchmark::State& state) {
    const auto k = Keypair::generate();
    const std::string payload(size_t(state.range(0)), 'x');
    uint64_t seq = 0;
    for (auto _ : state) benchmark::DoNotOptimize(encode(*Envelope::sign(k, GENESIS, TopicKind::Tx, 1, seq++, as_bytes(payload))));
}
BENCHMARK(BM_SignAndEncode)->Arg(600)->Arg(64 * 1024);

void BM_DecodeAndAccept(benchmark::State& state) {
    const auto k = Keypair::generate();
    const std::string payload(size_t(state.range(0)), 'x');
    std::vector<std::string> wire;
    for (uint64_t s = 0; s < 4096; ++s) wire.push_back(encode(*Envelope::sign(k, GENESIS, TopicKind::Tx, 1, s, as_bytes(payload))));
    // A bucket that never runs dry, so every iteration takes the whole path.
    Validator v(GENESIS, 4096, 1e12, 4000000000u);
    size_t i = 0;
    for (auto _ : state) {
        if (i == wire.size()) {
            state.PauseTiming();
            v = Validator(GENESIS, 4096, 1e12, 4000000000u);
            i = 0;
            state.ResumeTiming();
        }
        auto e = decode(wire[i++]);
        benchmark::DoNotOptimize(v.accept(*e, k.peer_id(), 1, Clock::now()));
    }
}
BENCHMARK(BM_DecodeAndAccept)->Arg(600)->Arg(64 * 1024);

}  // namespace
