// The gateway's in-memory replica of the chain: the follower re-executes each new verified block
// for its EVM receipts and indexes it; the producer finalises queued transactions in batches.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "kelvarin_core/evm.hpp"
#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"

namespace kelvarin_evm_rpc::evm_rpc {

namespace ec = kelvarin_core::evm_contract;

namespace {

std::string prefixed(const Json* v) { return "0x" + (v && v->is_str() ? *v->as_str() : std::string()); }

uint64_t height_of(const Json& block) {
    const Json* h = block.get("height");
    return h && h->is_int() && *h->as_int() >= 0 ? uint64_t(*h->as_int()) : 0;
}

// Absent on both sides counts as equal, absent on one side as different.
bool same_member(const Json& a, const Json& b, std::string_view key) {
    const Json* x = a.get(key);
    const Json* y = b.get(key);
    if (!x || !y) return !x && !y;
    return *x == *y;
}

std::string tx_hash_text(const kelvarin_evm::SignedTx& tx) { return ec::hex_b256(tx.hash); }

}  // namespace

Shared Shared::initial(Json genesis_chain) {
    Shared s;
    const Json* g = genesis_chain.get("genesis");
    BlockInfo b;
    b.hash = prefixed(g ? g->get("hash") : nullptr);
    b.parent_hash = "0x" + std::string(64, '0');
    b.tx_root = prefixed(g ? g->get("tx_root") : nullptr);
    b.state_root = prefixed(g ? g->get("state_root") : nullptr);
    b.size = g ? g->canonical().size() : Json().canonical().size();
    s.block_index[b.hash] = 0;
    s.blocks.push_back(std::move(b));
    s.chain = std::move(genesis_chain);
    return s;
}

std::expected<size_t, std::string> follow(Shared& s, const Json& verified_chain) {
    const Json* vb = verified_chain.get("blocks");
    const size_t n = vb && vb->is_list() ? vb->as_list()->size() : 0;
    const size_t k = s.blocks.size() - 1;
    if (n < k) return std::unexpected(std::string("verified chain shorter than follower"));
    size_t added = 0;
    for (size_t pos = k; pos < n; ++pos) {
        const Json& block = (*vb->as_list())[pos];
        const Json* txs_v = block.get("transactions");
        const kelvarin_core::json::List txs =
            txs_v && txs_v->is_list() ? *txs_v->as_list() : kelvarin_core::json::List{};
        auto proposed = kelvarin_core::core::proposal_with_receipts(s.chain, txs);
        if (!proposed) return std::unexpected(proposed.error().message);
        if (!same_member(proposed->block, block, "hash") || !same_member(proposed->block, block, "state_root")) {
            const Json* h = block.get("height");
            const std::string height =
                h && h->is_int() ? kelvarin_core::json::int_to_string(*h->as_int()) : std::string("0");
            return std::unexpected("FATAL: local re-execution diverged at height " + height);
        }
        BlockInfo info;
        size_t cursor = 0;
        uint64_t logs = 0;
        for (const Json& tx : txs) {
            const Json* kind = tx.get("kind");
            if (!kind || !kind->is_str() || (*kind->as_str() != ec::KIND_TRANSFER && *kind->as_str() != ec::KIND_CONTRACT))
                continue;
            const Json* raw = tx.get("raw");
            std::optional<Bytes> bytes;
            if (raw && raw->is_str() && raw->as_str()->size() % 2 == 0 && raw->as_str()->starts_with("0x"))
                bytes = kelvarin_core::hex::decode(std::string_view(*raw->as_str()).substr(2));
            if (!bytes) return std::unexpected(std::string("indexed EVM tx has malformed raw"));
            auto decoded = kelvarin_evm::decode_signed(*bytes, CHAIN_ID);
            if (!decoded) return std::unexpected("index decode: " + decoded.error());
            if (cursor >= proposed->receipts.size()) return std::unexpected(std::string("receipt count mismatch"));
            const Json& receipt = proposed->receipts[cursor];
            const Json* rh = receipt.get("tx_hash");
            if ((rh && rh->is_str() ? *rh->as_str() : std::string()) != tx_hash_text(*decoded))
                return std::unexpected(std::string("receipt/tx hash mismatch"));
            EvmTx e;
            e.receipt = receipt;
            e.signed_tx = std::move(*decoded);
            e.index = info.evm_txs.size();
            e.first_log_index = logs;
            e.raw = *raw->as_str();
            e.kind = *kind->as_str();
            if (const Json* l = receipt.get("logs"); l && l->is_list()) logs += l->as_list()->size();
            info.evm_txs.push_back(std::move(e));
            ++cursor;
        }
        if (cursor != proposed->receipts.size()) return std::unexpected(std::string("receipt count mismatch"));
        info.hash = prefixed(block.get("hash"));
        info.parent_hash = prefixed(block.get("parent_hash"));
        info.tx_root = prefixed(block.get("tx_root"));
        info.state_root = prefixed(block.get("state_root"));
        if (const Json* rr = block.get("evm_receipts_root"); rr && rr->is_str()) info.receipts_root = "0x" + *rr->as_str();
        info.height = height_of(block);
        if (!info.evm_txs.empty()) {
            const Json* c = info.evm_txs.back().receipt.get("cumulative_gas_used");
            if (c && c->is_int() && *c->as_int() >= 0) info.gas_used = uint64_t(*c->as_int());
        }
        std::vector<const Json*> receipts;
        for (const EvmTx& e : info.evm_txs) receipts.push_back(&e.receipt);
        info.logs_bloom = bloom_of(receipts);
        info.size = block.canonical().size();

        if (s.chain.is_object()) {
            if (Json* blocks = s.chain.get_mut("blocks"); blocks && blocks->is_list()) blocks->as_list_mut()->push_back(block);
            s.chain.set("state", std::move(proposed->post_state));
        }
        for (const EvmTx& e : info.evm_txs) {
            const std::string h = tx_hash_text(e.signed_tx);
            s.tx_index[h] = {info.height, e.index};
            std::erase_if(s.failed, [&](const auto& p) { return p.first == h; });
        }
        s.block_index[info.hash] = info.height;
        s.blocks.push_back(std::move(info));
        ++added;
    }
    std::erase_if(s.queue, [&](const Queued& q) { return s.tx_index.contains(tx_hash_text(q.signed_tx)); });
    return added;
}

void adopt(SharedCell& cell, Shared next) {
    // Only the producer follows, and it publishes every block it adds, so `next` extends the
    // current state; what others changed meanwhile is the queue and the failure records.
    next.queue = std::move(cell.state.queue);
    next.failed = std::move(cell.state.failed);
    next.last_error = std::move(cell.state.last_error);
    std::erase_if(next.queue, [&](const Queued& q) { return next.tx_index.contains(tx_hash_text(q.signed_tx)); });
    std::erase_if(next.failed, [&](const auto& f) { return next.tx_index.contains(f.first); });
    cell.state = std::move(next);
    cell.publish();
}

void producer(std::filesystem::path home, SharedHandle handle) {
    auto coordinator = kelvarin_node::coordinator::Coordinator::open(home);
    if (!coordinator) {
        std::cerr << "evm-rpc: coordinator open failed: " << coordinator.error().message << std::endl;
        std::_Exit(1);
    }
    using clock = std::chrono::steady_clock;
    auto last_follow = clock::now() - std::chrono::seconds(10);
    for (;;) {
        kelvarin_core::json::List batch;
        {
            std::unique_lock lock(handle->mu);
            if (handle->state.queue.empty()) handle->cv.wait_for(lock, std::chrono::milliseconds(500));
            for (const Queued& q : handle->state.queue) {
                if (batch.size() >= MAX_BATCH) break;
                batch.push_back(q.tx);
            }
        }
        if (!batch.empty()) {
            kelvarin_node::coordinator::PhaseTimings timings;
            auto done = coordinator->finalize_bft(batch, timings, std::nullopt, std::nullopt);
            if (!done) {
                const std::string e = done.error().message;
                std::cerr << "evm-rpc: finalize failed: " << e << std::endl;
                std::lock_guard lock(handle->mu);
                Shared& s = handle->state;
                s.last_error = e;
                std::vector<std::string> hashes;
                for (const Json& tx : batch) {
                    const Json* raw = tx.get("raw");
                    if (!raw || !raw->is_str() || raw->as_str()->size() % 2 != 0 || !raw->as_str()->starts_with("0x"))
                        continue;
                    auto bytes = kelvarin_core::hex::decode(std::string_view(*raw->as_str()).substr(2));
                    if (!bytes) continue;
                    hashes.push_back(ec::hex_b256(kelvarin_core::evm::keccak256(*bytes)));
                }
                for (const std::string& h : hashes) {
                    std::erase_if(s.failed, [&](const auto& p) { return p.first == h; });
                    if (s.failed.size() >= FAILED_LIMIT) s.failed.pop_front();
                    s.failed.emplace_back(h, e);
                }
                std::erase_if(s.queue, [&](const Queued& q) {
                    const std::string h = tx_hash_text(q.signed_tx);
                    return std::find(hashes.begin(), hashes.end(), h) != hashes.end();
                });
            }
        } else if (clock::now() - last_follow < std::chrono::seconds(2)) {
            continue;
        }
        last_follow = clock::now();
        // The shared verified chain, not a private copy: following costs the new blocks only.
        auto chain = coordinator->best_peer_chain();
        if (!chain) {
            std::cerr << "evm-rpc: chain sync failed: " << chain.error().message << std::endl;
            continue;
        }
        // Re-execution runs on a private copy of the last snapshot, outside the lock; only the
        // swap holds it, so no method waits while new blocks are replayed.
        std::shared_ptr<const Shared> base;
        {
            std::lock_guard lock(handle->mu);
            base = handle->snapshot;
        }
        Shared next = *base;
        const size_t before = next.blocks.size();
        auto followed = follow(next, **chain);
        std::lock_guard lock(handle->mu);
        if (next.blocks.size() > before) adopt(*handle, std::move(next));
        if (!followed) {
            std::cerr << "evm-rpc: follower error: " << followed.error() << std::endl;
            if (followed.error().starts_with("FATAL")) std::_Exit(3);
        }
    }
}

}  // namespace kelvarin_evm_rpc::evm_rpc
