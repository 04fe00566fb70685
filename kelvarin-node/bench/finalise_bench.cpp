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
#include "kelvarin_core/counters.hpp"
#include "kelvarin_core/crypto.hpp"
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

    // The node's whole share of one block, as a validator that is not the leader does it: the
    // single-round vote, or the BFT prevote (on the elected leader's envelope) and precommit;
    // then the block's acceptance. What the node itself hashes and syncs is added to `work`.
    struct NodeWork {
        double sha3_bytes = 0, syncs = 0, tx_bytes = 0;
        int blocks = 0;
    };
    bool node_block(const List& batch, NodeWork& work) {
        auto proposed = kelvarin_node::exec::proposal(history, Json(batch));
        if (!proposed) return false;
        const Json& proposal = proposed->first;
        const std::string hash = *proposal.get("hash")->as_str();
        const i128 h = *proposal.get("height")->as_int();
        Json vote_body, precommit_body;
        if (consensus == "bft-lab") {
            Json envelope(Object{{"genesis_hash", Json(genesis)}, {"proposal", proposal}, {"round", Json(0)},
                                 {"timeouts", Json::list()}});
            const Json& leader = validators[size_t((h - 1) % 4)];
            const std::string message =
                kelvarin_node::node::tagged_message(kelvarin_node::node::PROPOSER_TAG, envelope);
            auto sig = kelvarin_core::crypto::sign(*leader.get("algorithm")->as_str(),
                                                   *leader.get("private_key")->as_str(),
                                                   kelvarin_core::crypto::as_bytes(message));
            envelope.set("proposer_auth", Json(Object{{"algorithm", *leader.get("algorithm")},
                                                      {"public_key", *leader.get("public_key")},
                                                      {"signature", Json(*sig)}}));
            vote_body = std::move(envelope);
            List prevotes;
            for (int i = 0; i < 3; ++i)
                prevotes.push_back(*kelvarin_core::bft::vote(validators[size_t(i)], genesis, h, 0, "prevote", hash));
            precommit_body = Json(Object{{"genesis_hash", Json(genesis)}, {"height", Json(h)}, {"round", Json(0)},
                                         {"block_hash", Json(hash)}, {"prevotes", Json(std::move(prevotes))}});
        } else {
            std::string message("KELVARIN/DEVNET/PROPOSAL/V1");
            message.push_back('\0');
            Json(Object{{"genesis_hash", Json(genesis)}, {"proposal", proposal}}).write_canonical(message);
            auto sig = kelvarin_core::crypto::sign(*faucet.get("algorithm")->as_str(),
                                                   *faucet.get("private_key")->as_str(),
                                                   kelvarin_core::crypto::as_bytes(message));
            vote_body = Json(Object{{"genesis_hash", Json(genesis)}, {"proposal", proposal},
                                    {"proposer_auth", Json(Object{{"algorithm", *faucet.get("algorithm")},
                                                                  {"public_key", *faucet.get("public_key")},
                                                                  {"signature", Json(*sig)}})}});
        }
        const Json block = certified(proposal);
        if (!kelvarin_node::exec::commit(history, block)) return false;
        const Json commit(Object{{"block", block}, {"genesis_hash", Json(genesis)}});
        // The coordinator is another process on a devnet, and the transactions come to the
        // validator first in this proposal: nothing the coordinator's work left in this process's
        // memos and signature cache may spare the node its own.
        kelvarin_node::exec::forget_proposals();
        kelvarin_core::crypto::clear_verify_caches();

        const uint64_t sha3_before = kelvarin_core::counters::sha3_bytes();
        const uint64_t syncs_before = kelvarin_core::counters::durable_syncs();
        if (consensus == "bft-lab") {
            if (!node->bft_prevote(vote_body) || !node->bft_precommit(precommit_body)) return false;
        } else if (!node->vote(vote_body)) {
            return false;
        }
        if (!node->accept_block(commit)) return false;
        work.sha3_bytes += double(kelvarin_core::counters::sha3_bytes() - sha3_before);
        work.syncs += double(kelvarin_core::counters::durable_syncs() - syncs_before);
        for (const Json& tx : batch) work.tx_bytes += double(tx.canonical().size());
        ++work.blocks;
        return true;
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

// A validator's own work per 100-transfer block (vote or prevote and precommit, then the
// acceptance), with what it hashes with SHA3-256 and how often it syncs a file to disk.
void BM_NodeBlockWork(benchmark::State& state, const std::string& mode) {
    Chain& c = chain_of(mode);
    const i128 at = i128(state.range(0));
    while (c.height() + 1 < at)
        if (!c.finalise(c.next_batch())) {
            state.SkipWithError("growth block refused");
            return;
        }
    Chain::NodeWork work;
    for (auto _ : state) {
        state.PauseTiming();
        const List batch = c.next_batch();
        state.ResumeTiming();
        if (!c.node_block(batch, work)) state.SkipWithError("block refused");
    }
    if (work.blocks == 0) return;
    state.counters["sha3_bytes"] = work.sha3_bytes / work.blocks;
    state.counters["tx_bytes"] = work.tx_bytes / work.blocks;
    state.counters["sha3_per_tx_byte"] = work.sha3_bytes / work.tx_bytes;
    state.counters["syncs"] = work.syncs / work.blocks;
}

// One 100-transfer block end to end on each execution route, side by side in one run: the
// validator's re-execution of the proposal (fresh transactions, so every signature is checked)
// and the commit of the certified block. Route 0: in-order; 1: the parallel executor, forced;
// 2: the default route, which takes in-order execution where the executor's analysis says so.
void BM_RouteEndToEnd(benchmark::State& state) {
    static Chain c("single-round");  // its own chain: the others grow with their node in step
    const int route = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const List batch = c.next_batch();
        kelvarin_core::crypto::clear_verify_caches();
        state.ResumeTiming();
        auto proposed = route == 2 ? kelvarin_node::exec::proposal(c.history, Json(batch))
                                   : kelvarin_node::exec::proposal_with(c.history, route == 0, false, Json(batch));
        if (!proposed) {
            state.SkipWithError("proposal refused");
            break;
        }
        state.PauseTiming();
        const Json block = c.certified(std::move(proposed->first));
        state.ResumeTiming();
        auto committed = route == 2 ? kelvarin_node::exec::commit(c.history, block)
                                    : kelvarin_node::exec::commit_with(c.history, route == 0, false, block);
        if (!committed) {
            state.SkipWithError("commit refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
    state.SetLabel(route == 0 ? "in-order" : route == 1 ? "executor" : "default");
}

BENCHMARK_CAPTURE(BM_NodeBlockWork, single_round, std::string("single-round"))
    ->Arg(10)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NodeBlockWork, bft_lab, std::string("bft-lab"))
    ->Arg(10)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Finalise100TransferBlock, single_round, std::string("single-round"))
    ->Arg(10)->Arg(300)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Finalise100TransferBlock, bft_lab, std::string("bft-lab"))
    ->Arg(10)->Arg(300)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RouteEndToEnd)->Arg(0)->Arg(1)->Arg(2)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
