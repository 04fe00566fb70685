// The state's logical shards: roots, accounts and contracts per shard, and the latest block's plan.
#include <array>
#include <set>

#include "kelvarin_core/merkle.hpp"
#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

namespace {

constexpr std::string_view kShardMode = "same-host logical shards + optional dual parallel workers; single ledger only";

// A member missing from the plan becomes null, so the key still appears in the answer.
Value plan_member(const Value& plan, std::string_view key) {
    const Value* v = plan.get(key);
    return v ? *v : Value();
}

}  // namespace

// Any failure of the core's root calculation is reported as the general value error.
DResult<std::vector<std::string>> partition_roots(const Json& state) {
    auto roots = kelvarin_core::merkle::partition_roots(state, kShardCount);
    if (!roots) return std::unexpected(value_error());
    return std::move(*roots);
}

DResult<Value> route_shards(const ReadView& view) {
    const auto& contracts = map_of(view.state(), "contracts");
    // A set, so an address with both a balance and a nonce counts as one account. The views point
    // into the state's own keys and need the state to outlive them.
    std::set<std::string_view> addresses;
    for (const char* key : {"balances", "nonces", "contracts"})
        for (const auto& [address, v] : map_of(view.state(), key)) addresses.insert(address);
    std::array<uint64_t, kShardCount> accounts{}, contract_counts{};
    for (std::string_view a : addresses) {
        // One address that cannot be assigned to a shard fails the whole report instead of being
        // left out of the counts.
        auto shard = partition(a);
        if (!shard) return std::unexpected(shard.error());
        ++accounts[*shard];
    }
    // The result is used unchecked because the contract addresses were among those the loop above
    // already partitioned without error. A contract therefore counts both as an account and as a
    // contract.
    for (const auto& [address, v] : contracts) ++contract_counts[*partition(address)];

    // With no blocks, or a last block without a transaction list, the plan is made for an empty
    // list. It is static so that the pointer can refer to it like a list from the chain.
    static const List no_txs;
    const List* txs = &no_txs;
    if (!view.blocks().empty())
        if (const Json* t = view.blocks().back().get("transactions"); t && t->as_list()) txs = t->as_list();
    auto plan = execution_plan(*txs);
    if (!plan) return std::unexpected(plan.error());
    auto roots = partition_roots(view.state());
    if (!roots) return std::unexpected(roots.error());

    Value::Array root_list, shards;
    for (size_t id = 0; id < kShardCount; ++id) {
        // Indexing relies on partition_roots returning one root for each of the kShardCount
        // shards, in id order.
        root_list.push_back((*roots)[id]);
        Value s = Value::object();
        s.insert("id", uint64_t(id));
        s.insert("accounts", accounts[id]);
        s.insert("contracts", contract_counts[id]);
        s.insert("state_root", (*roots)[id]);
        shards.push_back(std::move(s));
    }
    Value o = Value::object();
    o.insert("shard_roots", std::move(root_list));
    o.insert("shard_count", uint64_t(kShardCount));
    o.insert("shards", std::move(shards));
    // The number of blocks serves as the latest height.
    o.insert("latest_block", uint64_t(view.blocks().size()));
    o.insert("latest_block_cross_shard_txs", plan_member(*plan, "cross_shard_transfers"));
    o.insert("latest_block_safe_parallel", plan_member(*plan, "peak_parallel"));
    o.insert("mode", std::string(kShardMode));
    o.insert("distributed_shard_consensus", false);
    return o;
}

}  // namespace kelvarin_dashboard
