// What the gateway pays to take one new block at heights 10, 300 and 1000 in one run: following it
// on a copy of the published snapshot and publishing the result (the producer's loop, without the
// network), and the heap the followed chain occupies once followed from genesis. The chain is
// made locally, ten native transfers a block, on a genesis with the EVM on.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "chain_fixture.hpp"
#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/crypto.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_evm/engine.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"

namespace {

namespace rpc = kelvarin_evm_rpc::evm_rpc;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;

constexpr size_t TRANSFERS_PER_BLOCK = 10;

struct Chain {
    kelvarin_evm::ScopedEngine engine;
    test_chain::TestChain t;
    Json verified;
    i128 nonce = 1;
    std::shared_ptr<rpc::SharedCell> cell = std::make_shared<rpc::SharedCell>();

    Chain() {
        kelvarin_core::core::GenesisSettings settings;
        settings.evm_mode = "evm-cancun-v1";
        settings.tx_format = "slim-v2";
        t = test_chain::make(kelvarin_core::crypto::ED25519_DEMO, kelvarin_core::crypto::ED25519_DEMO, 4, settings);
        verified = t.chain;
        cell->state = rpc::Shared::initial(t.chain);
        cell->publish();
    }

    size_t height() const { return verified.get("blocks")->as_list()->size(); }

    std::string error;

    bool add_block() {
        List txs;
        for (size_t i = 0; i < TRANSFERS_PER_BLOCK; ++i) {
            // The funder's first transaction registers its key.
            const bool first = nonce == 1;
            auto tx = kelvarin_core::core::create_signed_tx_v2(t.funder, test_chain::recipient(i), 5, nonce++,
                                                                "transfer", Json::object(), std::nullopt, nullptr,
                                                                first);
            if (!tx) {
                error = tx.error().message;
                return false;
            }
            txs.push_back(std::move(*tx));
        }
        auto done = kelvarin_core::core::local_finalize(verified, txs, t.validators);
        if (!done) error = done.error().message;
        return done.has_value();
    }

    // The producer's step: follow on a copy of the snapshot outside the lock, then swap it in.
    bool follow_and_publish() {
        rpc::Shared next = *cell->snapshot;
        auto followed = rpc::follow(next, verified);
        std::lock_guard lock(cell->mu);
        rpc::adopt(*cell, std::move(next));
        return followed.has_value();
    }
};

Chain& chain() {
    static Chain c;
    return c;
}

void BM_follow_one_block(benchmark::State& state) {
    Chain& c = chain();
    const size_t target = size_t(state.range(0));
    while (c.height() < target)
        if (!c.add_block()) return state.SkipWithError(c.error.c_str());
    if (!c.follow_and_publish()) return state.SkipWithError("follow failed");
    for (auto _ : state) {
        state.PauseTiming();
        if (!c.add_block()) return state.SkipWithError(c.error.c_str());
        state.ResumeTiming();
        if (!c.follow_and_publish()) return state.SkipWithError("follow failed");
    }
    state.counters["height"] = double(c.height());
}

// Heap held by a gateway state that followed the chain from genesis (measured around a fresh
// state; the source chain is not counted).
void BM_followed_heap(benchmark::State& state) {
    Chain& c = chain();
    const size_t target = size_t(state.range(0));
    while (c.height() < target)
        if (!c.add_block()) return state.SkipWithError(c.error.c_str());
    double bytes = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        {
            auto cell = std::make_shared<rpc::SharedCell>();
            cell->state = rpc::Shared::initial(c.t.chain);
            cell->publish();
            rpc::Shared next = *cell->snapshot;
            if (!rpc::follow(next, c.verified)) return state.SkipWithError("follow failed");
            std::lock_guard lock(cell->mu);
            rpc::adopt(*cell, std::move(next));
            bytes = double(mallinfo2().uordblks) - double(before);
        }
    }
    state.counters["heap_kB"] = bytes / 1024.0;
    state.counters["height"] = double(c.height());
}
// Registered height by height, so each height's heap and follow cost are measured together.
BENCHMARK(BM_followed_heap)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_follow_one_block)->Arg(10)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_followed_heap)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_follow_one_block)->Arg(300)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_followed_heap)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_follow_one_block)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
