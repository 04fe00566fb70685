// A run of certified blocks accepted at once: how a validator far behind catches up.
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kelvarin_core/commit.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/preverify.hpp"
#include "kelvarin_node/exec.hpp"
#include "kelvarin_node/node/node.hpp"

namespace kelvarin_node::node {

namespace {

// Blocks warmed at once while the ones before them commit: small enough that the first commit
// starts soon, large enough to keep every verification worker busy.
constexpr size_t WARM_BLOCKS = 2;

// True for a block that names a height the head already has.
bool at_or_below(const Json& block, i128 head) {
    const Json* h = block.is_object() ? block.get("height") : nullptr;
    return h && h->is_int() && *h->as_int() <= head;
}

size_t tx_count(const Json& block) {
    const Json* txs = block.get("transactions");
    return txs && txs->is_list() ? txs->as_list()->size() : 0;
}

// Consecutive pieces of the run that fit the verification caches, at most WARM_BLOCKS each.
std::vector<std::span<const Json>> warm_pieces(std::span<const Json> blocks) {
    std::vector<std::span<const Json>> pieces;
    for (size_t first = 0; first < blocks.size();) {
        // The first piece is warmed before any commit starts: one block only.
        const size_t most = first == 0 ? 1 : std::min(WARM_BLOCKS, kelvarin_core::core::PREVERIFY_RUN_BLOCKS);
        size_t end = first, txs = 0;
        while (end < blocks.size() && end - first < most &&
               (end == first || txs + tx_count(blocks[end]) <= kelvarin_core::core::PREVERIFY_RUN_TXS))
            txs += tx_count(blocks[end++]);
        pieces.push_back(blocks.subspan(first, end - first));
        first = end;
    }
    return pieces;
}

}  // namespace

Json warm_format(const Json& chain) {
    Json format = Json::object();
    if (const Json* state = chain.get("state"))
        if (const Json* f = state->get(kelvarin_core::core::K_TX_FORMAT))
            format.set(std::string(kelvarin_core::core::K_TX_FORMAT), *f);
    return format;
}

// The signatures and header digests of the next few blocks are checked on every worker while the
// blocks before them commit on this thread, so the commits find them in the caches; each commit
// still re-executes its block and checks its certificate and supply, as accept_block's does. The
// committed blocks are stored in one transaction, then the pool, journal and announcement follow
// the new head once, as accept_block has them follow each block.
Result<Json> Node::accept_run(std::span<const Json> blocks) {
    using kelvarin_core::err;
    while (!blocks.empty() && at_or_below(blocks.front(), height())) blocks = blocks.subspan(1);
    if (blocks.empty()) return status();

    // The warming reads only the transaction format, which the commits here cannot change.
    const Json format = warm_format(chain);
    const auto pieces = warm_pieces(blocks);
    kelvarin_core::core::preverify_blocks(format, pieces.front());

    const size_t before = size_t(height());
    std::vector<Json> previous;  // the state before each committed block
    previous.reserve(blocks.size());
    // Until dismissed, takes every block of the run off the chain again, so that a refusal by the
    // store or a fault leaves memory as it was.
    struct Undo {
        Json& chain;
        size_t height;
        std::vector<Json>& previous;
        bool dismissed = false;
        ~Undo() {
            if (!dismissed && !previous.empty()) exec::uncommit(chain, height, std::move(previous.front()));
        }
    } undo{chain, before, previous};

    std::optional<kelvarin_core::Reject> refused;
    {
        std::jthread warming;
        size_t at = 0;
        for (size_t p = 0; p < pieces.size() && !refused; ++p) {
            if (p + 1 < pieces.size()) warming = std::jthread([&format, next = pieces[p + 1]] {
                kelvarin_core::core::preverify_blocks(format, next);
            });
            for (size_t i = 0; i < pieces[p].size(); ++i, ++at) {
                const Json& block = blocks[at];
                const Json* cert = block.get("certificate");
                if (!block.is_object() || (cert && cert->is_object()) != (consensus == CONSENSUS_BFT)) {
                    refused = kelvarin_core::Reject{std::string(block.is_object() ? E_COMMIT_MODE : E_COMMIT_BLOCK)};
                    break;
                }
                Json prev;
                if (auto r = kelvarin_core::core::commit(chain, block, &prev); !r) {
                    refused = r.error();
                    break;
                }
                previous.push_back(std::move(prev));
            }
        }
    }
    if (previous.empty()) return std::unexpected(*refused);

    const List& list = *chain.get("blocks")->as_list();
    const Json* head_state = chain.get("state");
    static const Json null_value;
    std::vector<kelvarin_core::store::NodeStore::BlockAppend> appends;
    appends.reserve(previous.size());
    for (size_t i = 0; i < previous.size(); ++i)
        appends.push_back({list[before + i], previous[i],
                           i + 1 < previous.size() ? previous[i + 1] : head_state ? *head_state : null_value});
    if (auto r = store.append_blocks(appends); !r) return std::unexpected(r.error());
    undo.dismissed = true;

    // The blocks are committed: the pool follows the new head even when the journal write below
    // fails, so that it never holds transactions the head has already spent.
    List committed;  // only an empty pool needs none of them
    for (size_t i = before; i < list.size() && !pending.empty(); ++i)
        if (const Json* txs = list[i].get("transactions"); txs && txs->is_list())
            committed.insert(committed.end(), txs->as_list()->begin(), txs->as_list()->end());
    Announce news = Announce::of_block(height(), get_str(list.back(), "hash").value_or(""));
    adopt_pool(pruned_pool(chain, committed));
    note_chain_grew();
    retire_old_blocks();
    if (consensus == CONSENSUS_BFT)
        if (auto r = save_bft(pruned_journal(bft, height())); !r) return std::unexpected(r.error());
    note_announce(announce, std::move(news));
    if (refused) return std::unexpected(*refused);
    return status();
}

}  // namespace kelvarin_node::node
