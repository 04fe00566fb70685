/*
 * Brings a cached chain document up to the head that a peer's summary announces, and fetches
 * blocks in bounded pages. The cache either returns its document unchanged, extends it, or
 * rebuilds it from the announced genesis when the genesis hash differs. New blocks go through
 * `exec::commit` one by one, and the resulting tip and state must equal the summary's before the
 * document is cached. If an extension fails, the document is cut back to its former height and
 * state, so the cache keeps what it had.
 */
#include "kelvarin_node/coordinator/history_cache.hpp"

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "kelvarin_core/genesis.hpp"
#include "kelvarin_node/coordinator/helpers.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::coordinator {

namespace {

using kelvarin_core::err;

constexpr std::string_view SUMMARY_KEYS[] = {"genesis", "height", "latest_hash", "origin", "state", "total_supply"};
// These members must stay equal between two summaries of one chain. Height, latest hash and state
// are left out because they move with every block.
constexpr std::string_view IDENTITY_KEYS[] = {"genesis", "origin", "total_supply"};
// What an extended history keeps; a missing one of the first four becomes null.
constexpr std::string_view HISTORY_KEYS[] = {"genesis", "origin", "total_supply", "state"};

// A missing member and an explicit null compare as equal through this. The reference points into
// `value` or to the shared null, so it must not outlive `value`.
const Json& member_or_null(const Json& value, std::string_view key) {
    static const Json null_value;
    const Json* m = value.get(key);
    return m ? *m : null_value;
}

bool same_member(const Json& a, const Json& b, std::string_view key) {
    return member_or_null(a, key) == member_or_null(b, key);
}

bool same_identity(const Json& history, const Json& summary) {
    for (auto key : IDENTITY_KEYS)
        if (!same_member(history, summary, key)) return false;
    return true;
}

std::string genesis_hash_of(const Json& chain) {
    const Json* g = chain.get("genesis");
    return g ? get_str(*g, "hash").value_or("") : "";
}

// Tells a real hash from the fallback of `genesis_hash_of`. Without this test, a cached chain and
// a summary that both lack a genesis hash would count as the same chain.
bool genesis_hash_is_text(const Json& chain) {
    const Json* g = chain.get("genesis");
    return g && get_str(*g, "hash").has_value();
}

// Reduces an extended history to its five members.
Json reduced(Json doc) {
    kelvarin_core::json::Object out;
    for (auto key : HISTORY_KEYS) {
        Json* m = doc.get_mut(key);
        out.emplace(std::string(key), m ? std::move(*m) : Json());
    }
    // Blocks are handled apart from the other members because their fallback is an empty list, not
    // null.
    Json* blocks = doc.get_mut("blocks");
    out.emplace("blocks", blocks ? std::move(*blocks) : Json::list());
    return Json(std::move(out));
}

// The head hash and state of the working document must be the summary's.
Result<void> check_head(const Json& doc, const Json& summary) {
    const std::string latest = get_str(summary, "latest_hash").value_or("");
    if (chain_tip(doc) != latest || !same_member(doc, summary, "state")) return err(E_HEAD_STATE);
    return {};
}

// Fetches and commits the blocks from the document's height up to the target.
Result<void> catch_up(Json& doc, u128 target, const PeerClient& peer, uint16_t port, const Json& summary,
                      u128 whole_from, size_t keep_newest) {
    auto get = [&](const std::string& path) { return peer.get_json(port, path); };
    auto apply = [&](const Json& block) -> Result<void> {
        if (auto r = exec::commit(doc, block); !r) return r;
        // Passes on how many of the newest blocks stay whole, counted from height `whole_from`: at
        // height 10 with `whole_from` 8 that is 3. The comparison keeps the unsigned subtraction
        // from wrapping while the chain is still below that height. Values 0 and 1 turn this step
        // off.
        if (whole_from > 1) {
            const u128 h = chain_height(doc);
            exec::retire_blocks(doc, size_t(h + 1 > whole_from ? h + 1 - whole_from : 0));
        }
        // SIZE_MAX stands for no limit on whole blocks.
        if (keep_newest != SIZE_MAX) exec::retire_blocks(doc, keep_newest);
        return {};
    };
    // The start height is read once, before `apply` begins to grow the document. The head is
    // compared only after the last block, since the summary describes the target height alone.
    if (auto r = walk_block_pages(get, chain_height(doc), target, apply); !r) return r;
    return check_head(doc, summary);
}

// The view points into `value`, so `value` must live until the view has been used.
std::optional<std::string_view> optional_text(const Json& value, std::string_view key) {
    const Json* m = value.get(key);
    if (m && m->is_str()) return std::string_view(*m->as_str());
    return std::nullopt;
}

// A fresh history from the genesis parameters the summary announces, accepted only when it
// rebuilds exactly the announced genesis.
Result<Json> rebuild(const Json& summary) {
    // The members are dereferenced unchecked, here and below, because the caller has already
    // tested the summary's exact key set.
    const Json& origin = *summary.get("origin");
    const Json* supply = origin.is_object() ? origin.get("supply") : nullptr;
    // The key set is tested first: `supply` may be null until `origin` is known to hold that key.
    if (!origin.key_set_eq({"initial_address", "supply"}) || !(*supply == *summary.get("total_supply")))
        return err(E_GENESIS_ORIGIN);
    const Json& genesis = *summary.get("genesis");
    const Json* vs = genesis.get("validator_set");
    const List validators = vs && vs->is_list() ? *vs->as_list() : List{};
    const Json* total = summary.get("total_supply");
    const i128 total_supply = total->is_int() ? *total->as_int() : 0;
    const std::string initial = get_str(origin, "initial_address").value_or("");
    auto built = kelvarin_core::core::make_genesis_ext(
        initial, validators, total_supply, optional_text(genesis, "native_symbol"), optional_text(genesis, "tx_format"),
        optional_text(genesis, "evm_mode"), optional_text(genesis, "tavro_resources"),
        optional_text(genesis, "ecdsa_mode"));
    if (!built) return std::unexpected(built.error());
    // Comparing the whole genesis object, not just its hash, rejects a summary with any genesis
    // member that the rebuild does not reproduce.
    if (!(member_or_null(*built, "genesis") == genesis)) return err(E_GENESIS_COMMITMENT);
    set_key(*built, "origin", origin);
    return std::move(*built);
}

}  // namespace

namespace {

// Reads the page of blocks at h (at most `page_blocks`, halved while the peer refuses a page as
// too large) and checks its shape.
Result<List> read_page(const PathGetter& get, u128 h, u128 to, u128& page_blocks) {
    for (;;) {
        const u128 count = std::min<u128>(to - h, page_blocks);
        const std::string path = std::string(BLOCKS_PATH_PREFIX) + kelvarin_core::json::int_to_string(i128(h)) + "/" +
                                 kelvarin_core::json::int_to_string(i128(count));
        auto page = get(path);
        // Full blocks of post-quantum signed transactions pass 1 MB each, so 8 of them can exceed
        // the node's bounded answer; such a refusal is retried with half as many blocks per page.
        if (!page && count > 1 && page.error().message.find(node::E_PAGE_CAP) != std::string::npos) {
            // `page_blocks` belongs to the caller, so the smaller size also holds for later pages.
            // A refused page of 8 is retried as 4, then 2, then 1; a refusal at 1 is returned as
            // an error.
            page_blocks = count / 2;
            continue;
        }
        if (!page) return std::unexpected(page.error());
        const Json* from_member = page->get("from");
        Json* blocks = page->get_mut("blocks");
        // The key set test must stay first, as it guards the two pointers after it. Refusing an
        // empty page guarantees progress, and refusing more than `count` blocks keeps the walk
        // from passing `to`. A shorter page is accepted, and the next one starts where it ended.
        if (!page->key_set_eq({"blocks", "from"}) || !from_member->is_int() || *from_member->as_int() != i128(h) ||
            !blocks->is_list() || blocks->as_list()->empty() || u128(blocks->as_list()->size()) > count)
            return err(E_HISTORICAL_PAGE);
        return std::move(*blocks->as_list_mut());
    }
}

}  // namespace

Result<void> walk_block_pages(const PathGetter& get, u128 from, u128 to, const BlockSink& sink) {
    u128 h = from;
    u128 page_blocks = HISTORY_PAGE_BLOCKS;
    while (h < to) {
        auto page = read_page(get, h, to, page_blocks);
        if (!page) return std::unexpected(page.error());
        for (const Json& block : *page) {
            if (auto r = sink(block); !r) return r;
            ++h;
        }
    }
    return {};
}

Result<void> stream_block_pages(const PathGetter& get, u128 from, u128 to, const PageSink& sink,
                                const PagePrepare& prepare) {
    if (from >= to) return {};
    u128 page_blocks = HISTORY_PAGE_BLOCKS;
    // `page_blocks` is shared between threads without a lock. That works because fetches never
    // overlap: the first ends before the loop, and each later one is joined before the next
    // starts. `prepare` runs inside the fetch, so for later pages it runs beside `sink` on another
    // thread.
    auto fetch = [&get, to, &page_blocks, &prepare](u128 at) {
        auto page = read_page(get, at, to, page_blocks);
        if (page && prepare) prepare(*page);
        return page;
    };
    auto first = fetch(from);
    if (!first) return std::unexpected(first.error());
    u128 h = from;
    List current = std::move(*first);
    for (;;) {
        const u128 next_at = h + current.size();
        // One page ahead at most: a page is bounded by the peer's answer size, so two of them in
        // memory stay bounded too.
        std::optional<std::future<Result<List>>> next;
        if (next_at < to)
            next = std::async(std::launch::async, [&fetch, next_at] { return fetch(next_at); });
        auto taken = sink(current);
        if (!next) return taken;
        // The fetch is awaited even when the sink failed, since it uses this function's locals.
        // The sink's error then wins over a fetch error, because it concerns the earlier blocks.
        auto fetched = next->get();
        if (!taken) return taken;
        if (!fetched) return std::unexpected(fetched.error());
        h = next_at;
        current = std::move(*fetched);
    }
}

Result<SharedChain> HistoryCache::synchronize_with_summary(const PeerClient& peer, uint16_t port,
                                                           const Result<Json>& summary) {
    if (!summary) return std::unexpected(summary.error());
    const Json& s = *summary;
    // Every unchecked `s.get(...)` below, and those in `rebuild`, rely on this exact key set.
    if (!s.key_set_eq(SUMMARY_KEYS)) return err(E_SUMMARY_SHAPE);
    const Json& height = *s.get("height");
    if (!height.is_int() || *height.as_int() < 0 || *height.as_int() > i128(MAX_ANNOUNCED_HEIGHT))
        return err(E_ANNOUNCED_HEIGHT);
    const u128 target = u128(*height.as_int());
    const Json& announced_genesis = *s.get("genesis");
    const std::string announced_hash = get_str(announced_genesis, "hash").value_or("");

    const bool same_genesis = chain && genesis_hash_is_text(*chain) && genesis_hash_of(*chain) == announced_hash;
    // At equal height no blocks are fetched, but the head must still match: a different tip or
    // state is an error, not a reason to rebuild.
    if (same_genesis && chain_height(*chain) == target && same_identity(*chain, s)) {
        if (auto r = check_head(*chain, s); !r) return std::unexpected(r.error());
        return chain;
    }

    Json work;
    u128 base = 0;
    std::optional<Json> saved_state;
    if (same_genesis) {
        // A peer that announces the same genesis but a lower height or another identity is refused
        // while the cached document is still in place.
        if (!same_identity(*chain, s) || target < chain_height(*chain)) return err(E_CACHED_IDENTITY);
        // Taking the document out of the cache avoids a copy when nobody else holds it.
        work = take_chain(std::exchange(chain, nullptr));
        work = reduced(std::move(work));
        base = chain_height(work);
        // This copy is what a failed catch-up goes back to. Whether it is set also tells an
        // extension from a rebuild further down.
        saved_state = member_or_null(work, "state");
    } else {
        auto built = rebuild(s);
        if (!built) return std::unexpected(built.error());
        work = std::move(*built);
        base = chain_height(work);
    }

    if (auto r = catch_up(work, target, peer, port, s, whole_from, keep_newest); !r) {
        // Some blocks may have been committed before the failure, so they are taken off again down
        // to `base`. After a failed rebuild there is nothing to undo: the earlier chain never left
        // the cache.
        if (saved_state) {
            truncate_chain(work, base, std::move(*saved_state));
            chain = std::make_shared<const Json>(std::move(work));
        }
        return std::unexpected(r.error());
    }
    chain = std::make_shared<const Json>(std::move(work));
    // Extending from height 120 to 123 adds 3 here; a rebuild adds all blocks above its own
    // starting height.
    appended_blocks += uint64_t(target - base);
    if (!saved_state) ++rebuilds;
    return chain;
}

}  // namespace kelvarin_node::coordinator
