// Executor against in-order application for blocks of 100 transfers: independent, from one
// sender, and across shards; each with a cold and a warm signature cache, at several worker counts.
#include <benchmark/benchmark.h>

#include <array>
#include <thread>
#include <vector>

#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/preverify.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_exec/engine.hpp"
#include "kelvarin_exec/sharded.hpp"
#include "kelvarin_exec/waves.hpp"

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
namespace crypto = kelvarin_core::crypto;
namespace sharded = kelvarin_exec::sharded;

const std::string GH(64, 'a');

Json wallet(uint16_t seed) {
    std::array<uint8_t, 32> s{};
    s.fill(uint8_t(seed));
    s[0] = uint8_t(seed >> 8);
    auto kp = crypto::keypair_from_seed(crypto::ML_DSA_65, s);
    Json w = Json::object();
    w.set("algorithm", std::string(crypto::ML_DSA_65));
    w.set("public_key", kp->public_key);
    w.set("private_key", kp->private_key);
    w.set("address", *crypto::address(crypto::ML_DSA_65, kp->public_key));
    return w;
}

std::string address_of(const Json& w) { return *w.get("address")->as_str(); }

std::string plain(uint64_t n) {
    std::string d = std::to_string(n);
    return "kelv1" + std::string(40 - d.size(), '0') + d;
}

enum Shape { Independent = 0, OneSender = 1, CrossShard = 2 };

struct Fixture {
    Json state;
    std::array<List, 3> blocks;
    Fixture() {
        List senders;
        for (uint16_t i = 0; i < 100; ++i) senders.push_back(wallet(uint16_t(300 + i)));
        std::vector<Json> ids;
        for (uint16_t i = 0; i < 4; ++i) {
            Json w = wallet(uint16_t(900 + i)), id = Json::object();
            id.set("algorithm", *w.get("algorithm"));
            id.set("public_key", *w.get("public_key"));
            ids.push_back(id);
        }
        state = *kelvarin_core::core::make_genesis_with_origin(address_of(senders[0]), ids, 1000000000, {})
                     ->get("state");
        // A chain with some history: a thousand other accounts besides the senders.
        for (uint64_t i = 0; i < 1000; ++i) state.get_mut("balances")->set(plain(500000 + i), 7);
        for (const auto& s : senders) state.get_mut("balances")->set(address_of(s), 1000000);
        for (size_t i = 0; i < 100; ++i) {
            // Distinct recipients in the sender's own shard, so nothing is cross-shard.
            const size_t home = *sharded::partition(address_of(senders[i]), 4);
            uint64_t n = 1000 + 100 * i;
            while (*sharded::partition(plain(n), 4) != home) ++n;
            blocks[Independent].push_back(
                *kelvarin_core::core::create_signed_tx(senders[i], plain(n), 5, 1, "transfer", Json::object()));
            const size_t first_home = *sharded::partition(address_of(senders[0]), 4);
            uint64_t k = 20000 + 100 * i;
            while (*sharded::partition(plain(k), 4) != first_home) ++k;
            blocks[OneSender].push_back(*kelvarin_core::core::create_signed_tx(
                senders[0], plain(k), 5, i128(i) + 1, "transfer", Json::object()));
            uint64_t m = 40000 + 100 * i;
            while (*sharded::partition(plain(m), 4) == home) ++m;
            blocks[CrossShard].push_back(
                *kelvarin_core::core::create_signed_tx(senders[i], plain(m), 5, 1, "transfer", Json::object()));
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void prepare(benchmark::State& st, const Fixture& f, const List& txs, bool warm) {
    st.PauseTiming();
    if (warm) kelvarin_core::core::preverify_block_signatures_for_state(f.state, txs);
    else crypto::clear_verify_caches();
    st.ResumeTiming();
}

// The in-order baseline: the node's former schedule route, pre-verification then apply_tx in order.
void BM_Sequential(benchmark::State& st) {
    const auto& f = fixture();
    const List& txs = f.blocks[size_t(st.range(0))];
    for (auto _ : st) {
        prepare(st, f, txs, st.range(1));
        kelvarin_core::core::preverify_block_signatures_for_state(f.state, txs);
        auto r = kelvarin_exec::waves::execute_block_sequential(f.state, txs, 1, GH);
        if (!r) st.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_Executor(benchmark::State& st) {
    const auto& f = fixture();
    const List& txs = f.blocks[size_t(st.range(0))];
    for (auto _ : st) {
        prepare(st, f, txs, st.range(1));
        auto r = kelvarin_exec::engine::execute_block(f.state, txs, 1, GH, 4, size_t(st.range(2)));
        if (!r) st.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
}

// Arguments: shape (0 independent, 1 one sender, 2 cross-shard), warm cache, workers.
void shapes(benchmark::internal::Benchmark* b, bool with_workers) {
    for (int shape : {0, 1, 2})
        for (int warm : {0, 1}) {
            if (!with_workers) {
                b->Args({shape, warm});
                continue;
            }
            for (int w : {1, 4, 8, 16}) b->Args({shape, warm, w});
        }
}

BENCHMARK(BM_Sequential)->Apply([](auto* b) { shapes(b, false); })->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Executor)->Apply([](auto* b) { shapes(b, true); })->Unit(benchmark::kMicrosecond)->UseRealTime();

// What this machine's cores give: a fixed amount of independent arithmetic split over N threads.
// On a machine whose cores are its own, N threads take about 1/N of the time; the executor's
// figures above can only be read against this.
void BM_ReferenceParallelWork(benchmark::State& st) {
    const size_t n = size_t(st.range(0));
    constexpr size_t STEPS = 4000000;
    for (auto _ : st) {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < n; ++t)
            threads.emplace_back([t, n] {
                uint64_t x = t;
                for (size_t i = 0; i < STEPS / n; ++i) {
                    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                    benchmark::DoNotOptimize(x);
                }
            });
        for (auto& t : threads) t.join();
    }
}

BENCHMARK(BM_ReferenceParallelWork)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
