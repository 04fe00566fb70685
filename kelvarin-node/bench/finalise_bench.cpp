// Finalising a 100-transfer block at heights 10, 300 and 1000 of one growing chain, in both
// consensus modes: the coordinator's proposal on its verified history, the certificate, its local
// commit check on that history, and a validator's acceptance (re-execution, store append, pool).
// Time per block should not grow with the height. The chain grows with full ML-DSA-65 blocks, as
// a loaded devnet's does; growing it dominates the run (set KELVARIN_FINALISE_TOP to stop lower).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "kelvarin_core/bft.hpp"
#include "kelvarin_core/tx.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"
#include "kelvarin_node/sjson.hpp"

namespace {

using kelvarin_core::json::i128;
using kelvarin_core::json::Json;
using kelvarin_core::json::List;
using kelvarin_core::json::Object;
using kelvarin_node::node::Node;

constexpr int BLOCK_TXS = 100;
constexpr int SIGNING_THREADS = 6;

Json load(const std::filesystem::path& p) {
    auto v = kelvarin_node::sjson::load_file(p);
    if (!v) std::abort();
    return *v;
}

// A devnet home of one consensus mode, its validator node 0 opened in-process, and the
// coordinator's verified history of the same chain.
struct Chain {
    explicit Chain(std::string mode) : consensus(std::move(mode)) {
        // A thousand full blocks take about a gigabyte of store; memory-backed space spares the disk.
        const char* base = std::getenv("KELVARIN_BENCH_DIR");
        std::string tmpl = std::string(base ? base : std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                           "/kelvarin-finalise-bench-XXXXXX";
        root = mkdtemp(tmpl.data());
        const std::string cmd = std::string(KELVARIN_NODE_PROGRAM) + " init --home " + (root / "home").string() +
                                " --consensus " + consensus + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
        genesis = *load(root / "home" / "network.json").get("genesis_hash")->as_str();
        faucet = load(root / "home" / "wallets" / "faucet.json");
        for (int i = 0; i < 4; ++i)
            validators.push_back(load(root / "home" / ("node" + std::to_string(i)) / "validator.json"));
        auto n = Node::new_(root / "home" / "node0", genesis, consensus);
        if (!n) std::abort();
        node.emplace(std::move(*n));
        history = node->chain;
    }
    ~Chain() {
        node.reset();
        std::filesystem::remove_all(root);
    }

    // The next 100 transfers of the faucet, signed on a few threads.
    List next_batch() {
        List batch(BLOCK_TXS);
        std::vector<std::future<void>> parts;
        for (int t = 0; t < SIGNING_THREADS; ++t)
            parts.push_back(std::async(std::launch::async, [&, t] {
                for (int i = t; i < BLOCK_TXS; i += SIGNING_THREADS) {
                    const std::string to = "kelv1" + kelvarin_core::json::sha3_256_hex(std::to_string(i)).substr(0, 40);
                    batch[size_t(i)] = *kelvarin_core::core::create_signed_tx(faucet, to, 1, nonce + i, "transfer",
                                                                              Json::object());
                }
            }));
        for (auto& p : parts) p.get();
        nonce += BLOCK_TXS;
        return batch;
    }

    Json certified(Json proposal) const {
        const std::string hash = *proposal.get("hash")->as_str();
        if (consensus == "bft-lab") {
            const i128 h = *proposal.get("height")->as_int();
            auto votes = [&](std::string_view phase) {
                List out;
                for (int i = 0; i < 3; ++i)
                    out.push_back(*kelvarin_core::bft::vote(validators[size_t(i)], genesis, h, 0, phase, hash));
                return Json(std::move(out));
            };
            proposal.set("certificate", Json(Object{{"mode", Json("bft-v1")},
                                                    {"round", Json(0)},
                                                    {"prevotes", votes("prevote")},
                                                    {"precommits", votes("precommit")}}));
        } else {
            List votes;
            for (int i = 0; i < 3; ++i) votes.push_back(*kelvarin_core::core::sign_vote(validators[size_t(i)], hash));
            proposal.set("certificate", Json(std::move(votes)));
        }
        return proposal;
    }

    // One block through the path whose cost is measured; false when anything refused it.
    bool finalise(const List& batch) {
        auto proposed = kelvarin_node::exec::proposal(history, Json(batch));
        if (!proposed) return false;
        const Json block = certified(std::move(proposed->first));
        if (!kelvarin_node::exec::commit(history, block)) return false;
        return bool(node->accept_block(Json(Object{{"block", block}, {"genesis_hash", Json(genesis)}})));
    }

    i128 height() const { return node->height(); }

    std::string consensus;
    std::filesystem::path root;
    std::string genesis;
    Json faucet;
    std::vector<Json> validators;
    std::optional<Node> node;
    Json history;
    i128 nonce = 1;
};

// One chain at a time: a thousand full blocks are about a gigabyte in memory and in the store.
Chain& chain_of(const std::string& mode) {
    static std::unique_ptr<Chain> current;
    if (!current || current->consensus != mode) {
        current.reset();
        current = std::make_unique<Chain>(mode);
    }
    return *current;
}

i128 top_height() {
    const char* v = std::getenv("KELVARIN_FINALISE_TOP");
    return v ? i128(std::atoll(v)) : 1000;
}

void BM_Finalise100TransferBlock(benchmark::State& state, const std::string& mode) {
    Chain& c = chain_of(mode);
    const i128 at = i128(state.range(0));
    if (at > top_height()) {
        state.SkipWithError("above KELVARIN_FINALISE_TOP");
        return;
    }
    // Grown with full blocks up to just below the measured height (not timed).
    while (c.height() + 1 < at)
        if (!c.finalise(c.next_batch())) {
            state.SkipWithError("growth block refused");
            return;
        }
    for (auto _ : state) {
        state.PauseTiming();
        const List batch = c.next_batch();
        state.ResumeTiming();
        if (!c.finalise(batch)) state.SkipWithError("block refused");
    }
    state.counters["height"] = double(c.height());
}

BENCHMARK_CAPTURE(BM_Finalise100TransferBlock, single_round, std::string("single-round"))
    ->Arg(10)->Arg(300)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Finalise100TransferBlock, bft_lab, std::string("bft-lab"))
    ->Arg(10)->Arg(300)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
