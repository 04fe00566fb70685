// The memo of recently built proposals: a commit that re-executes a block this process
// has just built finds it here instead of checking signatures and running transactions again.
#include "proposal_memo.hpp"

#include <cstdlib>

#include "kelvarin_core/core.hpp"
#include "kelvarin_core/genesis.hpp"

namespace kelvarin_core::core {

ProposalMemo& proposal_memo() {
    static ProposalMemo memo;
    return memo;
}

bool proposal_memo_enabled() {
    const char* v = std::getenv(PROPOSAL_MEMO_ENV.data());
    return !(v && std::string_view(v) == "0");
}

std::optional<ProposalMemoKey> memo_key(const Json& chain, std::string encoded_txs) {
    const Json* blocks = chain.get(C_BLOCKS);
    if (!blocks || !blocks->is_list() || !chain.get(C_STATE)) return std::nullopt;
    ProposalMemoKey key;
    key.block_count = static_cast<i128>(blocks->as_list()->size());
    if (const Json* g = chain.get(C_GENESIS)) key.genesis_hash = text_of(*g, G_HASH);
    key.parent = key.genesis_hash;
    if (!blocks->as_list()->empty())
        if (const Json* h = blocks->as_list()->back().get(B_HASH); h && h->is_str()) key.parent = *h->as_str();
    key.encoded_txs = std::move(encoded_txs);
    return key;
}

std::optional<ProposalResult> memo_lookup(const ProposalMemoKey& key, const Json& pre_state, ProposalMemo& memo) {
    std::lock_guard lock(memo.mutex);
    for (const auto& e : memo.entries)
        if (e.block_count == key.block_count && e.genesis_hash == key.genesis_hash && e.parent == key.parent &&
            e.encoded_txs == key.encoded_txs && e.pre_state == pre_state)
            return ProposalResult{e.block, e.post_state};
    return std::nullopt;
}

void memo_store(ProposalMemoKey key, const Json& pre_state, const ProposalResult& result, ProposalMemo& memo) {
    ProposalMemoEntry e{key.block_count, std::move(key.genesis_hash), std::move(key.parent),
                        std::move(key.encoded_txs), pre_state, result.block, result.post_state};
    std::lock_guard lock(memo.mutex);
    memo.entries.push_back(std::move(e));
    while (memo.entries.size() > PROPOSAL_MEMO_CAPACITY) memo.entries.pop_front();
}

}  // namespace kelvarin_core::core
