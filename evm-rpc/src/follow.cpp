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
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/proposal.hpp"
#include "kelvarin_core/starkx.hpp"
#include "kelvarin_evm_rpc/evm_rpc.hpp"
#include "kelvarin_node/coordinator/coordinator.hpp"
#include "kelvarin_node/exec.hpp"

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

size_t BlockStore::size() const {
    std::shared_lock lock(mu_);
    return blocks_.size();
}

const BlockInfo& BlockStore::at(size_t height) const {
    std::shared_lock lock(mu_);
    return blocks_.at(height);
}

std::optional<uint64_t> BlockStore::block_height(const std::string& hash) const {
    std::shared_lock lock(mu_);
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::pair<uint64_t, size_t>> BlockStore::tx_position(const std::string& hash) const {
    std::shared_lock lock(mu_);
    auto it = tx_by_hash_.find(hash);
    if (it == tx_by_hash_.end()) return std::nullopt;
    return it->second;
}

void BlockStore::append(BlockInfo block) {
    std::unique_lock lock(mu_);
    // Positions, which are the heights of a verified chain, are what the views index by.
    const uint64_t position = blocks_.size();
    for (const EvmTx& e : block.evm_txs) tx_by_hash_[tx_hash_text(e.signed_tx)] = {position, e.index};
    by_hash_[block.hash] = position;
    blocks_.push_back(std::move(block));
}

std::optional<uint64_t> BlockView::find_block(const std::string& hash) const {
    if (!store_) return std::nullopt;
    auto h = store_->block_height(hash);
    return h && *h < count_ ? h : std::nullopt;
}

std::optional<std::pair<uint64_t, size_t>> BlockView::find_tx(const std::string& hash) const {
    if (!store_) return std::nullopt;
    auto at = store_->tx_position(hash);
    return at && at->first < count_ ? at : std::nullopt;
}

std::expected<void, std::string> BlockView::push_back(BlockInfo block) {
    if (!store_) store_ = std::make_shared<BlockStore>();
    const size_t stored = store_->size();
    if (stored == count_) {
        store_->append(std::move(block));
    } else if (stored < count_ || store_->at(count_).hash != block.hash) {
        return std::unexpected(std::string("followed blocks differ from the stored ones"));
    }
    ++count_;
    return {};
}

struct Replay {
    Json doc;
    // Set when bringing the document forward failed: the next follow rebuilds it.
    bool broken = false;

    uint64_t height() const {
        const Json* b = doc.get("blocks");
        return b && b->is_list() ? uint64_t(b->as_list()->size()) : 0;
    }
};

namespace {

// A working document for `s` from its own blocks and state, for a state whose document is missing,
// broken or at another height (a copy that fell behind): costs one copy of the state.
std::expected<std::shared_ptr<Replay>, std::string> rebuild_replay(const Shared& s) {
    if (!s.replay || !s.state) return std::unexpected(std::string("follower has no chain document"));
    auto r = std::make_shared<Replay>();
    r->doc = Json::object();
    if (const auto* o = s.replay->doc.as_object())
        for (const auto& [key, value] : *o)
            if (key != "blocks" && key != "state") r->doc.set(key, value);
    kelvarin_core::json::List blocks;
    for (size_t h = 1; h < s.blocks.size(); ++h) {
        const BlockInfo& b = s.blocks[h];
        blocks.push_back(Json(kelvarin_core::json::Object{{"hash", Json(b.hash.substr(2))},
                                                          {"height", Json(kelvarin_core::json::i128(b.height))},
                                                          {"state_root", Json(b.state_root.substr(2))}}));
    }
    r->doc.set("blocks", Json(std::move(blocks)));
    r->doc.set("state", *s.state);
    return r;
}

// Applies a followed block's transactions to the working document's own state, as the proposal
// did to its copy, and appends the block in its retired form: only what the block changed is
// touched. The next proposal checks the result against the next verified block.
bool advance(Replay& r, const Json& block, const kelvarin_core::json::List& txs) {
    const kelvarin_core::json::i128 height = kelvarin_core::json::i128(r.height()) + 1;
    const Json* g = r.doc.get("genesis");
    const Json* gh = g ? g->get("hash") : nullptr;
    const std::string genesis_hash = gh && gh->is_str() ? *gh->as_str() : std::string();
    Json* state = r.doc.get_mut("state");
    Json* blocks = r.doc.get_mut("blocks");
    if (!state || !blocks || !blocks->is_list()) return false;
    if (!kelvarin_core::starkx::maybe_activate(*state, r.doc, height)) return false;
    auto evm_on = ec::evm_enabled(*state);
    if (!evm_on) return false;
    std::optional<ec::EvmBlockCtx> ctx;
    if (*evm_on) {
        auto built = ec::EvmBlockCtx::from_chain(r.doc);
        if (!built) return false;
        ctx = std::move(*built);
    }
    for (const Json& tx : txs)
        if (!kelvarin_core::core::apply_tx_with_ctx(*state, tx, height, genesis_hash, ctx ? &*ctx : nullptr))
            return false;
    blocks->as_list_mut()->push_back(kelvarin_node::exec::retired_block(block));
    return true;
}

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
    (void)s.blocks.push_back(std::move(b));
    const Json* st = genesis_chain.get("state");
    s.state = std::make_shared<const Json>(st ? *st : Json());
    s.replay = std::make_shared<Replay>();
    s.replay->doc = std::move(genesis_chain);
    if (s.replay->doc.is_object() && !s.replay->doc.get("blocks")) s.replay->doc.set("blocks", Json::list());
    return s;
}

std::expected<size_t, std::string> follow(Shared& s, const Json& verified_chain) {
    const Json* vb = verified_chain.get("blocks");
    const size_t n = vb && vb->is_list() ? vb->as_list()->size() : 0;
    const size_t k = s.blocks.size() - 1;
    if (n < k) return std::unexpected(std::string("verified chain shorter than follower"));
    size_t added = 0;
    // Whether the working document was just made from this state, so a mismatch is the block's.
    bool fresh = false;
    for (size_t pos = k; pos < n; ++pos) {
        if (!s.replay || s.replay->broken || s.replay->height() != s.head()) {
            auto rebuilt = rebuild_replay(s);
            if (!rebuilt) return std::unexpected(rebuilt.error());
            s.replay = std::move(*rebuilt);
            fresh = true;
        }
        const Json& block = (*vb->as_list())[pos];
        const Json* txs_v = block.get("transactions");
        const kelvarin_core::json::List txs =
            txs_v && txs_v->is_list() ? *txs_v->as_list() : kelvarin_core::json::List{};
        auto proposed = kelvarin_core::core::proposal_with_receipts(s.replay->doc, txs);
        if (!proposed) return std::unexpected(proposed.error().message);
        if (!same_member(proposed->block, block, "hash") || !same_member(proposed->block, block, "state_root")) {
            if (!fresh) {
                // The working document may be what differs: once more from the published state.
                s.replay->broken = true;
                --pos;
                continue;
            }
            const Json* h = block.get("height");
            const std::string height =
                h && h->is_int() ? kelvarin_core::json::int_to_string(*h->as_int()) : std::string("0");
            return std::unexpected("FATAL: local re-execution diverged at height " + height);
        }
        fresh = false;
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

        // The proposal's post-state becomes the published state as it is; the working document
        // reaches the same state by applying the block to its own, so no whole state is copied.
        if (!advance(*s.replay, block, txs)) s.replay->broken = true;
        std::vector<std::string> hashes;
        for (const EvmTx& e : info.evm_txs) hashes.push_back(tx_hash_text(e.signed_tx));
        if (auto pushed = s.blocks.push_back(std::move(info)); !pushed) return std::unexpected(pushed.error());
        s.state = std::make_shared<const Json>(std::move(proposed->post_state));
        for (const std::string& h : hashes) std::erase_if(s.failed, [&](const auto& p) { return p.first == h; });
        ++added;
    }
    std::erase_if(s.queue, [&](const Queued& q) { return s.blocks.has_tx(tx_hash_text(q.signed_tx)); });
    return added;
}

void adopt(SharedCell& cell, Shared next) {
    // Only the producer follows, and it publishes every block it adds, so `next` extends the
    // current state; what others changed meanwhile is the queue and the failure records.
    next.queue = std::move(cell.state.queue);
    next.failed = std::move(cell.state.failed);
    next.last_error = std::move(cell.state.last_error);
    std::erase_if(next.queue, [&](const Queued& q) { return next.blocks.has_tx(tx_hash_text(q.signed_tx)); });
    std::erase_if(next.failed, [&](const auto& f) { return next.blocks.has_tx(f.first); });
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
        // Re-execution runs on a copy of the last snapshot, outside the lock; only the swap holds
        // it, so no method waits while new blocks are replayed. The copy shares the blocks, the
        // indexes and the state with the snapshot: it costs the same at any height.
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
