/*
 * Builds the JSON views of the chain that the node gives out, and keeps the larger ones within
 * SYNC_CAP_BYTES. Old blocks may be retired in memory, and whole_blocks puts them back from the
 * store wherever a view needs full blocks. blocks_text_ caches the summed text size of the blocks
 * for one height and tip: blocks_text_bytes fills it, note_chain_grew extends it, and public_chain
 * uses it to refuse a long chain early. Const methods update that cache too, so even readers need
 * the node mutex.
 */
#include "kelvarin_node/node/node.hpp"

#include <algorithm>
#include <cstdint>

#include "kelvarin_node/exec.hpp"

namespace kelvarin_node::node {

namespace {
constexpr std::string_view E_CHAIN_CAP = "chain exceeds prototype sync cap";
constexpr std::string_view E_SUMMARY_CAP = "summary too large for research protocol";
constexpr std::string_view E_RANGE = "invalid historical range";
constexpr std::string_view E_BEYOND = "start beyond chain height";
constexpr i128 MAX_START = 10000000;
constexpr i128 MAX_COUNT = 8;
constexpr std::string_view E_STORE_BEHIND = "stored blocks missing below the tip";

Json copy_or_null(const Json* v) { return v ? *v : Json(); }

// An algorithm not listed here is shown under its own name, and a wallet without one gives an
// empty label.
std::string signature_label(const std::string& algorithm) {
    if (algorithm == "ML-DSA-65") return "ML-DSA-65 (post-quantum; default for new networks)";
    if (algorithm == "SLH-DSA-SHA2-128s") return "SLH-DSA-SHA2-128s (post-quantum; experimental backup)";
    if (algorithm == "ed25519-demo") return "ed25519-demo (DEMO ONLY -- NOT post-quantum; explicit dev opt-in)";
    return algorithm;
}

// Falls back to the genesis hash when there are no blocks or the last one has no text hash. The
// size cache uses this value to tell one chain from another.
std::string latest_hash(const Node& n) {
    const Json* b = n.chain.get("blocks");
    if (b && b->is_list() && !b->as_list()->empty())
        if (auto h = get_str(b->as_list()->back(), "hash")) return *h;
    return n.genesis_hash();
}
// Shown only while this validator is bound above its head: the operator sees which block it
// signed and that block is not committed yet.
constexpr std::string_view K_UNCOMMITTED_VOTE = "uncommitted_vote";

// The block this validator signed at the next height (single-round vote or BFT lock), or nothing.
std::optional<Json> uncommitted_vote(const Node& n) {
    // At height 41 this looks under the key "42". Journal keys are decimal text, the same form
    // Node::vote writes.
    const i128 next = n.height() + 1;
    const std::string key = kelvarin_core::json::int_to_string(next);
    kelvarin_core::json::Object o{{"height", Json(next)}};
    if (n.consensus == CONSENSUS_BFT) {
        const Json* locked = n.bft.get("locked");
        const Json* hash = locked && locked->is_object() ? locked->get(key) : nullptr;
        if (!hash) return std::nullopt;
        o.emplace("hash", *hash);
        // The round is an extra: a lock without a recorded round is still reported, just without
        // that member.
        const Json* rounds = n.bft.get("locked_round");
        if (const Json* r = rounds && rounds->is_object() ? rounds->get(key) : nullptr) o.emplace("round", *r);
        return Json(std::move(o));
    }
    const Json* entry = n.locks.is_object() ? n.locks.get(key) : nullptr;
    if (!entry) return std::nullopt;
    o.emplace("hash", copy_or_null(entry->get("hash")));
    return Json(std::move(o));
}
}  // namespace

Json Node::status() const {
    const std::string algorithm = get_str(wallet, "algorithm").value_or("");
    kelvarin_core::json::Object o;
    o.emplace("algorithm", Json(algorithm));
    o.emplace("genesis_hash", Json(genesis_hash()));
    o.emplace("height", Json(height()));
    o.emplace("latest_hash", Json(latest_hash(*this)));
    o.emplace("locked_heights", Json(i128(locks.is_object() ? locks.as_object()->size() : 0)));
    o.emplace("mode", Json(consensus == CONSENSUS_BFT ? "two-phase BFT lab (NOT production liveness)"
                                                      : "signed quorum devnet (NOT full BFT)"));
    o.emplace("signature_label", Json(signature_label(algorithm)));
    o.emplace("validator_key", Json(get_str(wallet, "public_key").value_or("")));
    if (auto bound = uncommitted_vote(*this)) o.emplace(std::string(K_UNCOMMITTED_VOTE), std::move(*bound));
    return Json(std::move(o));
}

// Returns the summed canonical size of the blocks alone, without commas, brackets or the rest of
// the chain, so it is a lower bound for the whole text. The tip is compared as well as the height
// because a replaced chain can have the same height with other blocks.
size_t Node::blocks_text_bytes() const {
    const std::string tip = latest_hash(*this);
    if (blocks_text_.height != height() || blocks_text_.tip != tip) {
        size_t bytes = 0;
        size_t retired = 0;
        if (const Json* b = chain.get("blocks"); b && b->is_list()) {
            const List& blocks = *b->as_list();
            while (retired < blocks.size() && exec::is_retired(blocks[retired])) ++retired;
            // With 100 blocks of which the first 90 are retired, this serialises indexes 90 to 99,
            // and the store supplies the length of blocks 1 to 90.
            for (size_t i = retired; i < blocks.size(); ++i) bytes += blocks[i].canonical().size();
        }
        // Retired blocks are stored exactly as their canonical text.
        if (retired > 0) {
            auto stored = store.blocks_bytes(1, i128(retired));
            // SIZE_MAX is above the cap, so public_chain refuses. The cache is left as it was, so
            // the next call tries the store again.
            if (!stored) return SIZE_MAX;  // unreadable: refuse rather than serialise
            bytes += size_t(*stored);
        }
        blocks_text_ = BlocksText{height(), tip, bytes};
    }
    return blocks_text_.bytes;
}

// Takes a half-open range of zero-based indexes and returns the full blocks in order. A range past
// the end is cut short, down to an empty list; a store failure fails the whole call.
Result<List> Node::whole_blocks(size_t from, size_t to) const {
    const Json* b = chain.get("blocks");
    List out;
    if (!b || !b->is_list()) return out;
    const List& blocks = *b->as_list();
    to = std::min(to, blocks.size());
    size_t i = from;
    while (i < to) {
        if (!exec::is_retired(blocks[i])) {
            out.push_back(blocks[i]);
            ++i;
            continue;
        }
        // Neighbouring retired blocks are fetched in one read. Index i holds block i + 1, so a run
        // from i = 4 up to run = 7 reads three blocks starting at block 5.
        size_t run = i;
        while (run < to && exec::is_retired(blocks[run])) ++run;
        auto stored = store.read_blocks(i128(i) + 1, run - i);
        if (!stored) return std::unexpected(stored.error());
        // A short read would leave a gap and shift the later blocks, so it is an error rather than
        // a partial answer.
        if (stored->size() != run - i) return kelvarin_core::err(E_STORE_BEHIND);
        for (auto& block : *stored) out.push_back(std::move(block));
        i = run;
    }
    return out;
}

Result<Json> Node::whole_chain() const {
    if (!chain.is_object()) return chain;
    Json whole = Json::object();
    // The block list is skipped here so that it is not copied only to be replaced below.
    for (const auto& [key, value] : *chain.as_object())
        if (key != "blocks") whole.set(key, value);
    if (const Json* b = chain.get("blocks"); b && b->is_list()) {
        auto blocks = whole_blocks(0, b->as_list()->size());
        if (!blocks) return std::unexpected(blocks.error());
        whole.set("blocks", Json(std::move(*blocks)));
    }
    return whole;
}

// whole_blocks reads retired blocks back from the store, so they have to be stored before this
// runs.
void Node::retire_old_blocks() noexcept {
    try {
        exec::retire_blocks(chain, RECENT_BLOCKS);
    } catch (...) {
        // Left whole: the same chain, only larger in memory.
    }
}

// Extends the cached size after new blocks were added on top of the counted ones; they must be in
// the store already. It does nothing when there is no count yet or the height has not risen. A
// count at 100 with the chain now at 102 adds the stored length of blocks 101 and 102.
void Node::note_chain_grew() noexcept {
    if (blocks_text_.height < 0 || blocks_text_.height >= height()) return;
    try {
        std::string tip = latest_hash(*this);
        // The store holds the blocks' canonical text; their length is read back rather than the
        // blocks serialised once more.
        auto stored = store.blocks_bytes(blocks_text_.height + 1, height());
        if (!stored) {
            // A height of -1 marks the count as absent: it matches no real height, so
            // blocks_text_bytes counts again.
            blocks_text_.height = -1;
            return;
        }
        const size_t bytes = size_t(*stored);
        blocks_text_.tip = std::move(tip);
        blocks_text_.bytes += bytes;
        blocks_text_.height = height();
    } catch (...) {
        blocks_text_.height = -1;  // counted afresh when next asked
    }
}

Result<Json> Node::public_chain() const {
    // The blocks alone already outgrow the bound on a long chain: refused without serialising
    // or reading anything. Below it the whole text is bounded, so measuring it exactly is cheap.
    if (blocks_text_bytes() > SYNC_CAP_BYTES) return kelvarin_core::err(E_CHAIN_CAP);
    auto whole = whole_chain();
    if (!whole) return std::unexpected(whole.error());
    // The first check covers the blocks only; genesis, state and the other members can still push
    // the full text over the cap.
    if (whole->canonical().size() > SYNC_CAP_BYTES) return kelvarin_core::err(E_CHAIN_CAP);
    return whole;
}

Result<Json> Node::public_summary() const {
    kelvarin_core::json::Object o;
    o.emplace("genesis", copy_or_null(chain.get("genesis")));
    o.emplace("origin", copy_or_null(chain.get("origin")));
    o.emplace("total_supply", copy_or_null(chain.get("total_supply")));
    o.emplace("height", Json(height()));
    o.emplace("latest_hash", Json(latest_hash(*this)));
    o.emplace("state", copy_or_null(chain.get("state")));
    Json summary(std::move(o));
    if (summary.canonical().size() > SYNC_CAP_BYTES) return kelvarin_core::err(E_SUMMARY_CAP);
    return summary;
}

Result<Json> Node::public_blocks(i128 start, i128 count) const {
    // Checked before the casts to size_t below, where a negative start would become a huge index.
    if (start < 0 || start > MAX_START || count < 1 || count > MAX_COUNT) return kelvarin_core::err(E_RANGE);
    // start is the number of blocks to skip, so start equal to the height is allowed and gives an
    // empty page. With 103 blocks, start 100 and count 8 return blocks 101 to 103.
    if (start > height()) return kelvarin_core::err(E_BEYOND);
    auto page = whole_blocks(size_t(start), size_t(start + count));
    if (!page) return std::unexpected(page.error());
    Json out(kelvarin_core::json::Object{{"from", Json(start)}, {"blocks", Json(std::move(*page))}});
    if (out.canonical().size() > SYNC_CAP_BYTES) return kelvarin_core::err(E_PAGE_CAP);
    return out;
}

Json Node::starkx_state() const {
    const Json* b = chain.get("blocks");
    // Stays null on a chain without blocks; the members taken from it are then present with null
    // values, so the answer keeps the same keys.
    const Json* last = b && b->is_list() && !b->as_list()->empty() ? &b->as_list()->back() : nullptr;
    const Json* state = chain.get("state");
    kelvarin_core::json::Object o;
    o.emplace("height", Json(height()));
    o.emplace("tip_hash", last ? copy_or_null(last->get("hash")) : Json());
    o.emplace("state_root", last ? copy_or_null(last->get("state_root")) : Json());
    for (std::string_view k : {"starkx_pool", "nonces", "balances"})
        o.emplace(std::string(k), state ? copy_or_null(state->get(k)) : Json());
    return Json(std::move(o));
}

}  // namespace kelvarin_node::node
