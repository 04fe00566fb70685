#include <algorithm>
#include <type_traits>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/evm_contract.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::node {

namespace {
constexpr std::string_view E_NOT_OBJECT = "transaction must be an object";
constexpr std::string_view E_EVM_RAW = "evm_raw_transfer is not accepted into the pending pool";
constexpr std::string_view E_POOL_FULL = "pending pool full";
constexpr std::string_view E_REVALIDATION = "pending pool revalidation failed";

// Staged values are swapped in by moves, which must not fail half-way.
static_assert(std::is_nothrow_move_assignable_v<Json> && std::is_nothrow_move_constructible_v<Json>);

Json answer(bool duplicate, size_t pending) {
    kelvarin_core::json::Object o{{"accepted", Json(true)}, {"pending", Json(i128(pending))}};
    if (duplicate) o.emplace("duplicate", Json(true));
    return Json(std::move(o));
}

const std::string* sender_of(const Json& tx) {
    const Json* s = tx.get("sender");
    return s ? s->as_str() : nullptr;
}

i128 block_count(const Json& chain) {
    const Json* b = chain.get("blocks");
    return b && b->is_list() ? i128(b->as_list()->size()) : 0;
}

std::string genesis_hash_of(const Json& chain) {
    const Json* g = chain.get("genesis");
    return g ? get_str(*g, "hash").value_or("") : std::string();
}

// The hash that names the head: the last block's, else the genesis hash.
std::string tip_of(const Json& chain) {
    const Json* b = chain.get("blocks");
    if (b && b->is_list() && !b->as_list()->empty()) return get_str(b->as_list()->back(), "hash").value_or("");
    return genesis_hash_of(chain);
}
}  // namespace

bool Node::pool_trial_current() const {
    return pool_trial_ && pool_trial_->height == height() && pool_trial_->size == pending.size() &&
           pool_trial_->tip == tip_of(chain) &&
           pool_trial_->last_id == (pending.empty() ? std::string() : kelvarin_core::json::digest(pending.back()));
}

Result<Json> Node::submit_tx(const Json& tx) {
    using kelvarin_core::err;
    if (!tx.is_object()) return err(E_NOT_OBJECT);
    const Json* state = chain.get("state");
    bool evm_on = false;
    if (state) {
        auto e = kelvarin_core::evm_contract::evm_enabled(*state);
        if (!e) return std::unexpected(e.error());
        evm_on = *e;
    }
    if (!evm_on && get_str(tx, "kind") == std::optional<std::string>("evm_raw_transfer")) return err(E_EVM_RAW);

    std::string id = kelvarin_core::json::digest(tx);
    if (pending_ids.contains(id)) return answer(true, pending.size());
    if (pending.size() >= POOL_CAP) return err(E_POOL_FULL);

    // A sender text is needed to match; transactions without one never share a context.
    bool has_pending = false;
    std::optional<i128> expected_nonce;
    if (const std::string* sender = sender_of(tx)) {
        for (const auto& p : pending) {
            const std::string* ps = sender_of(p);
            if (!ps || *ps != *sender) continue;
            has_pending = true;
            if (const Json* n = p.get("nonce"); n && n->is_int()) expected_nonce = *n->as_int() + 1;
        }
    }
    static const Json null_state;
    const Json& head_state = state ? *state : null_state;
    if (auto r = admission::precheck_tx_inner(head_state, tx, limiter, expected_nonce, !has_pending, nullptr); !r)
        return std::unexpected(r.error());

    const i128 h = height() + 1;
    const std::string gh = genesis_hash();
    // With the EVM on, the trial runs the pool as the next block would: in one EVM block context.
    std::optional<kelvarin_core::evm_contract::EvmBlockCtx> evm_ctx;
    auto fresh_ctx = [&]() -> Result<void> {
        if (!evm_on) return {};
        auto built = kelvarin_core::evm_contract::EvmBlockCtx::from_chain(chain);
        if (!built) return std::unexpected(built.error());
        evm_ctx = std::move(*built);
        return {};
    };
    auto apply = [&](Json& trial, const Json& t) {
        return evm_on ? kelvarin_core::core::apply_tx_with_ctx(trial, t, h, gh, &*evm_ctx)
                      : kelvarin_core::core::apply_tx(trial, t, h, gh);
    };
    if (auto r = fresh_ctx(); !r) return std::unexpected(r.error());
    // Each pooled transaction was admitted by applying it on top of the same head and the same
    // earlier pool, so replaying the pool can only give the state kept from the last admission.
    // The replay runs only when that state is missing or stands for another head or pool.
    Json trial;
    if (pool_trial_current() && !evm_on) {
        trial = pool_trial_->state;
    } else {
        pool_trial_.reset();
        trial = head_state;
        for (const auto& p : pending)
            if (!apply(trial, p)) return err(E_REVALIDATION);
    }
    if (auto r = apply(trial, tx); !r) return std::unexpected(r.error());

    // Everything that can fail is staged first; the swap below only moves.
    Json pooled = tx;
    Json reply = answer(false, pending.size() + 1);
    PoolTrial next{std::move(trial), height(), tip_of(chain), pending.size() + 1, id};
    Announce news = Announce::of_tx(tx);
    if (pending.size() == pending.capacity()) pending.reserve(std::max<size_t>(16, 2 * pending.size()));
    const bool digests_follow = pending_digests_.size() == pending.size();
    if (digests_follow && pending_digests_.size() == pending_digests_.capacity())
        pending_digests_.reserve(std::max<size_t>(16, 2 * pending_digests_.size()));
    std::string digest = id;
    pending_ids.insert(std::move(id));
    // Neither push allocates now; a pool whose digests did not follow it gets none kept.
    if (digests_follow) pending_digests_.push_back(std::move(digest));
    pending.push_back(std::move(pooled));
    pool_trial_ = std::move(next);
    note_announce(announce, std::move(news));
    return reply;
}

Json Node::pending_txs() const {
    // Peers take answers of at most SYNC_CAP_BYTES; a full pool of large post-quantum transfers
    // passes that, and a refused answer would give the reader nothing at all. The answer is the
    // longest admission-order prefix that fits, which keeps each sender's nonces in sequence.
    constexpr size_t ENVELOPE_BYTES = 14;  // {"pending":[]}
    size_t bytes = ENVELOPE_BYTES;
    List shown;
    for (const Json& tx : pending) {
        bytes += tx.canonical().size() + (shown.empty() ? 0 : 1);
        if (bytes > SYNC_CAP_BYTES) break;
        shown.push_back(tx);
    }
    return Json(kelvarin_core::json::Object{{"pending", Json(std::move(shown))}});
}

Node::PoolView Node::pruned_pool(const Json& head, const List& committed) const {
    PoolView view;
    if (pending.empty()) return view;
    std::unordered_set<std::string> done;
    for (const auto& c : committed) done.insert(kelvarin_core::json::digest(c));
    const Json* state = head.get("state");
    Json trial = state ? *state : Json();
    const i128 h = block_count(head) + 1;
    const std::string gh = genesis_hash_of(head);
    // EVM contract transactions only apply inside a block context; without one they would all
    // be pruned.
    std::optional<kelvarin_core::evm_contract::EvmBlockCtx> evm_ctx;
    if (state) {
        auto on = kelvarin_core::evm_contract::evm_enabled(*state);
        if (on && *on)
            if (auto built = kelvarin_core::evm_contract::EvmBlockCtx::from_chain(head)) evm_ctx = std::move(*built);
    }
    const bool known = pending_digests_.size() == pending.size();
    for (size_t i = 0; i < pending.size(); ++i) {
        const Json& p = pending[i];
        std::string id = known ? pending_digests_[i] : kelvarin_core::json::digest(p);
        if (done.contains(id)) continue;
        if (!kelvarin_core::core::apply_tx_with_ctx(trial, p, h, gh, evm_ctx ? &*evm_ctx : nullptr)) continue;
        view.pending.push_back(p);
        view.ids.insert(id);
        view.digests.push_back(std::move(id));
    }
    return view;
}

void Node::adopt_pool(PoolView view) noexcept {
    pending = std::move(view.pending);
    pending_ids = std::move(view.ids);
    pending_digests_ = std::move(view.digests);
    pool_trial_.reset();
}

void Node::prune_pending(const List& committed) {
    if (pending.empty()) return;
    adopt_pool(pruned_pool(chain, committed));
}

}  // namespace kelvarin_node::node
