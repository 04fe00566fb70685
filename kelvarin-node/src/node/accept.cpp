#include <optional>

#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::node {

namespace {
constexpr std::string_view E_INVALID_SYNC = "invalid sync request";
constexpr std::string_view E_WRONG_TRUSTED = "wrong trusted genesis";
constexpr std::string_view E_GENESIS_MISMATCH = "genesis mismatch";
constexpr std::string_view E_ROLLBACK = "rollback forbidden";
constexpr std::string_view E_DIVERGENCE = "committed history divergence";
constexpr std::string_view E_SYNC_TOO_LARGE = "sync payload too large";

i128 int_or_zero(const Json* v) { return v && v->is_int() ? *v->as_int() : 0; }

// True when the key, up to its first ':', is a decimal height below h.
bool below_height(const std::string& key, i128 h) {
    std::string_view lead(key);
    lead = lead.substr(0, lead.find(':'));
    if (lead.empty()) return false;
    for (char c : lead)
        if (c < '0' || c > '9') return false;
    auto v = kelvarin_core::json::parse_i128(lead);
    return v && *v < h;
}

}  // namespace

Json pruned_journal(const Json& bft, i128 h) {
    Json copy = bft;
    const std::string hk = kelvarin_core::json::int_to_string(h);
    for (std::string_view map : {"locked", "locked_round"})
        if (Json* m = copy.get_mut(map); m && m->is_object()) m->as_object_mut()->erase(hk);
    for (std::string_view map : {"votes", "proposals"})
        if (Json* m = copy.get_mut(map); m && m->is_object())
            std::erase_if(*m->as_object_mut(), [&](const auto& kv) { return below_height(kv.first, h); });
    return copy;
}

namespace {
// Until dismissed, takes the block committed in place off the chain again when it goes out of
// scope, so that a refusal or a fault before the store holds the block leaves memory unchanged.
class UndoCommit {
public:
    UndoCommit(Json& chain, size_t height, Json& previous_state)
        : chain_(chain), height_(height), previous_state_(previous_state) {}
    UndoCommit(const UndoCommit&) = delete;
    UndoCommit& operator=(const UndoCommit&) = delete;
    ~UndoCommit() {
        if (!dismissed_) exec::uncommit(chain_, height_, std::move(previous_state_));
    }
    void dismiss() { dismissed_ = true; }

private:
    Json& chain_;
    size_t height_;
    Json& previous_state_;
    bool dismissed_ = false;
};

// Until dismissed, puts the node's own (whole) chain back into the store, chain.json and the
// recorded fingerprint when it goes out of scope; the old chain is still the one in memory.
class DiskRestore {
public:
    DiskRestore(Node& node, const Json& whole) : node_(node), whole_(whole) {}
    DiskRestore(const DiskRestore&) = delete;
    DiskRestore& operator=(const DiskRestore&) = delete;
    ~DiskRestore() {
        if (dismissed_) return;
        try {
            (void)node_.store.import_chain(whole_);
            if (auto fp = kelvarin_core::store::export_chain_json(node_.home, whole_))
                (void)node_.store.meta_set(kelvarin_core::store::META_CHAIN_JSON_SHA3, Json(*fp));
        } catch (...) {
        }
    }
    void dismiss() { dismissed_ = true; }

private:
    Node& node_;
    const Json& whole_;
    bool dismissed_ = false;
};
}  // namespace

Result<Json> Node::accept_block(const Json& request) {
    using kelvarin_core::err;
    if (!request.key_set_eq({"block", "genesis_hash"}) || get_str(request, "genesis_hash") != genesis_hash())
        return err(E_COMMIT_REQUEST);
    const Json& block = *request.get("block");
    if (!block.is_object()) return err(E_COMMIT_BLOCK);

    const Json* bh = block.get("height");
    if (bh && bh->is_int() && *bh->as_int() == height() && height() > 0) {
        const Json& tip = chain.get("blocks")->as_list()->back();
        auto tip_hash = get_str(tip, "hash");
        if (tip_hash && tip_hash == get_str(block, "hash")) return status();
    }
    const Json* cert = block.get("certificate");
    const bool cert_is_object = cert && cert->is_object();
    if (cert_is_object != (consensus == CONSENSUS_BFT)) return err(E_COMMIT_MODE);

    // The block is committed in place and undone when the store refuses it (or anything before
    // the store write fails, a fault included), so a block costs the same at any height: nothing
    // proportional to the whole chain is copied or re-serialised.
    const size_t before = size_t(height());
    Json previous_state;
    if (auto r = exec::commit(chain, block, &previous_state); !r) return std::unexpected(r.error());
    UndoCommit undo(chain, before, previous_state);
    const Json* txs = block.get("transactions");
    PoolView pool = pruned_pool(chain, txs && txs->is_list() ? *txs->as_list() : List{});
    std::optional<Json> journal;
    if (consensus == CONSENSUS_BFT) journal = pruned_journal(bft, int_or_zero(bh));
    Announce news = Announce::of_block(int_or_zero(bh), get_str(block, "hash").value_or(""));
    const Json* new_state = chain.get("state");
    static const Json null_value;
    if (auto r = store.append_block(block, previous_state, new_state ? *new_state : null_value); !r)
        return std::unexpected(r.error());
    undo.dismiss();
    // The block is committed: the pool follows the new head even when the journal write below
    // fails, so that it never holds transactions the head has already spent.
    adopt_pool(std::move(pool));
    note_chain_grew();
    retire_old_blocks();

    // Pruning settled heights need not survive a crash (the entries kept are harmless and the
    // next commit prunes them), so it waits for the next synced journal change.
    if (journal)
        if (auto r = save_bft(std::move(*journal), false); !r) return std::unexpected(r.error());
    note_announce(announce, std::move(news));
    return status();
}

Result<Json> Node::sync(const Json& request) {
    using kelvarin_core::err;
    if (!request.key_set_eq({"chain", "genesis_hash"})) return err(E_INVALID_SYNC);
    const Json& peer = *request.get("chain");
    if (!peer.is_object() || get_str(request, "genesis_hash") != genesis_hash()) return err(E_WRONG_TRUSTED);
    static const Json null_value;
    const Json* pg = peer.get("genesis");
    const Json* og = chain.get("genesis");
    if (!(*(pg ? pg : &null_value) == *(og ? og : &null_value))) return err(E_GENESIS_MISMATCH);

    const Json* peer_blocks = peer.get("blocks");
    if (!peer_blocks || !peer_blocks->is_list() || i128(peer_blocks->as_list()->size()) < height()) return err(E_ROLLBACK);
    // A peer chain bounded by the request size cannot repeat own blocks that together pass that
    // bound, so such a chain diverges; otherwise the own blocks (as bounded) are read whole.
    if (blocks_text_bytes() > SYNC_CAP_BYTES) return err(E_DIVERGENCE);
    auto whole = whole_chain();
    if (!whole) return std::unexpected(whole.error());
    const Json* own_blocks = whole->get("blocks");
    const List empty;
    const List& own = own_blocks && own_blocks->is_list() ? *own_blocks->as_list() : empty;
    for (size_t i = 0; i < own.size(); ++i)
        if (!(own[i] == (*peer_blocks->as_list())[i])) return err(E_DIVERGENCE);
    if (peer.canonical().size() > SYNC_CAP_BYTES) return err(E_SYNC_TOO_LARGE);
    if (auto r = exec::verify_chain(peer); !r) return std::unexpected(r.error());
    if (peer_blocks->as_list()->size() == own.size()) return status();

    // The store, chain.json and its fingerprint must agree with memory after any failure: the
    // new chain is staged in memory and adopted only once all three hold it, and a failure (or
    // a fault) after the store import puts the old chain back on disk.
    Json adopted = peer;
    PoolView pool = pruned_pool(adopted, {});
    const List& blocks = *adopted.get("blocks")->as_list();
    Announce news = Announce::of_block(i128(blocks.size()), blocks.empty() ? "" : get_str(blocks.back(), "hash").value_or(""));
    size_t adopted_bytes = 0;
    for (const Json& block : blocks) adopted_bytes += block.canonical().size();
    if (auto r = store.import_chain(peer); !r) return std::unexpected(r.error());
    DiskRestore restore(*this, *whole);
    auto fingerprint = kelvarin_core::store::export_chain_json(home, peer);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    if (auto r = store.meta_set(kelvarin_core::store::META_CHAIN_JSON_SHA3, Json(*fingerprint)); !r)
        return std::unexpected(r.error());
    restore.dismiss();
    chain = std::move(adopted);
    adopt_pool(std::move(pool));
    blocks_text_ = BlocksText{height(), news.hash, adopted_bytes};
    retire_old_blocks();
    note_announce(announce, std::move(news));
    return status();
}

}  // namespace kelvarin_node::node
