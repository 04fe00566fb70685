// The staking ledger: the network summary and one account's position.
#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace {

// Just the newest entries are shown; the state's list may be longer.
constexpr size_t kShownDistributions = 12;
// This is reported but not used in the unlock test, which reads the height stored in each entry.
constexpr uint64_t kUnbondingBlocks = 12;

using kelvarin_core::json::Object;
using kelvarin_ui::jsutil::int_value;

// Ledger totals wrap like the chain's own 128-bit arithmetic instead of overflowing.
void add(i128& sum, const Json* v) {
    // Signed overflow is undefined in C++, so the sum is made unsigned and cast back: the largest
    // i128 plus 1 becomes the smallest. A missing or non-integer amount adds nothing.
    if (v && v->as_int())
        sum = static_cast<i128>(static_cast<kelvarin_core::json::u128>(sum) + static_cast<kelvarin_core::json::u128>(*v->as_int()));
}

// The predicate picks the entries that count, and `arg` is passed to it unchanged. Anything but a
// list sums to 0.
i128 sum_amounts(const Json& entries, bool (*include)(const Json&, i128), i128 arg) {
    i128 sum = 0;
    if (const List* l = entries.as_list())
        for (const auto& e : *l)
            if (include(e, arg)) add(sum, e.get("amount"));
    return sum;
}

// Predicate for totals that take in locked and unlocked entries alike.
bool always(const Json&, i128) { return true; }

// Unlocked by the next block: no integer unlock height, or one at most `next`.
bool unlocked(const Json& e, i128 next) {
    // With 100 blocks the caller passes 101, so an entry with unlock height 101 counts and one
    // with 102 does not.
    const Json* h = e.get("unlock_height");
    return !h || !h->as_int() || *h->as_int() <= next;
}

// The fallback gives an address without an entry the same JSON shape as one that has it.
Value entry_or(const Object& map, std::string_view key, Value fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : j2v(it->second);
}

}  // namespace

DResult<Value> route_staking(const ReadView& view, const Json& genesis) {
    const Json& st = view.state();
    const Object& stakes = map_of(st, "stakes");
    const Object& unbonding = map_of(st, "unbonding");
    const Object& registry = map_of(st, "registry");
    const Object& delegations = map_of(st, "delegations");
    const Object& del_unbonding = map_of(st, "delegation_unbonding");
    const Object& rewards = map_of(st, "staking_rewards");
    // A registry with at least one validator is what turns on the three delegation flags in the
    // answer.
    const bool r = !registry.empty();

    Value::Array rows;
    for (const auto& [id, record] : registry) {
        i128 active = 0;
        // Delegations are stored by delegator, then by validator id, so a validator's total needs
        // a pass over all delegators. The cost is validators times delegators.
        for (const auto& [who, d] : delegations) add(active, d.get(id));
        Value row = Value::object();
        row.insert("validator_id", id);
        const Json* alg = record.get("algorithm");
        row.insert("algorithm", alg ? j2v(*alg) : Value());
        row.insert("active_delegation", int_value(active));
        rows.push_back(std::move(row));
    }
    i128 delegated = 0, del_unbond = 0, claimable = 0, staked = 0, unbond = 0;
    // This total also includes amounts under ids that are not in the registry, so it can exceed
    // the sum of the rows.
    for (const auto& [who, d] : delegations)
        if (const Object* o = d.as_object())
            for (const auto& [id, amount] : *o) add(delegated, &amount);
    for (const auto& [who, entries] : del_unbonding) {
        // Each partial sum is wrapped as a Json integer so that it goes through add() and keeps
        // the same wrapping rule.
        const Json part(sum_amounts(entries, always, 0));
        add(del_unbond, &part);
    }
    for (const auto& [who, v] : rewards) add(claimable, &v);
    uint64_t positions = 0;
    for (const auto& [who, v] : stakes) {
        add(staked, &v);
        // A stake of zero remains in the map but is not a position; the comparison adds 1 or 0.
        positions += v.as_int() && *v.as_int() > 0;
    }
    for (const auto& [who, entries] : unbonding) {
        const Json part(sum_amounts(entries, always, 0));
        add(unbond, &part);
    }
    Value::Array dists;
    if (const Json* d = st.get("staking_distributions"); d && d->as_list()) {
        const List& l = *d->as_list();
        // Starts at the last 12 entries and keeps their order: with 15 entries it begins at index
        // 3. The size test comes first because the unsigned subtraction would wrap for a shorter
        // list.
        for (size_t k = l.size() > kShownDistributions ? l.size() - kShownDistributions : 0; k < l.size(); ++k)
            dists.push_back(j2v(l[k]));
    }
    Value o = Value::object();
    o.insert("delegation_research", r);
    o.insert("validator_registry", std::move(rows));
    o.insert("total_delegated", int_value(delegated));
    o.insert("delegation_unbonding", int_value(del_unbond));
    o.insert("claimable_rewards", int_value(claimable));
    o.insert("fee_funded_distributions", std::move(dists));
    o.insert("reward_source", "existing collected native ZUQ transaction fees only");
    // Null says that no estimate is made, which a 0 would not.
    o.insert("apr_estimate", Value());
    o.insert("apy_estimate", Value());
    o.insert("slashing", "signed double-vote evidence; research penalty only");
    o.insert("mode", "devnet-escrow-only");
    o.insert("validator_delegation", r);
    o.insert("rewards_enabled", false);
    o.insert("delegation_rewards_enabled", r);
    o.insert("unbonding_blocks", kUnbondingBlocks);
    o.insert("total_staked", int_value(staked));
    o.insert("total_unbonding", int_value(unbond));
    o.insert("positions", positions);
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("network", get_str(genesis, "native_symbol").value_or("legacy"));
    return o;
}

DResult<Value> route_staking_account(const ReadView& view, std::string_view address) {
    // Only the form of the address is checked. A well-formed address unknown to the ledger gets
    // empty lists and zeros, not an error.
    if (!is_addr(address)) return std::unexpected(api_err(400, kInvalidAddress));
    const Json& st = view.state();
    const Object& unbonding = map_of(st, "unbonding");
    i128 withdrawable = 0;
    // One more than the block count is the height of the next block, the earliest that could carry
    // a withdrawal. The "unbonding" list below still holds the entries counted here.
    if (const auto it = unbonding.find(address); it != unbonding.end())
        withdrawable = sum_amounts(it->second, unlocked, i128(view.blocks().size()) + 1);
    Value o = Value::object();
    o.insert("delegations", entry_or(map_of(st, "delegations"), address, Value::object()));
    o.insert("delegation_unbonding", entry_or(map_of(st, "delegation_unbonding"), address, Value(Value::Array{})));
    o.insert("claimable_rewards", entry_or(map_of(st, "staking_rewards"), address, 0));
    o.insert("address", std::string(address));
    o.insert("locked", entry_or(map_of(st, "stakes"), address, 0));
    o.insert("unbonding", entry_or(unbonding, address, Value(Value::Array{})));
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("withdrawable", int_value(withdrawable));
    o.insert("staking_rewards", false);
    return o;
}

}  // namespace kelvarin_dashboard
