// Pool identity, pool and user accounts, balances and shares.
#include <algorithm>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/certified_replay.hpp"
#include "kelvarin_core/core.hpp"
#include "modules/amm/pool_state.hpp"

namespace kelvarin_core::amm {

namespace {

constexpr std::string_view TAG = "zavelo";
constexpr std::string_view TAG_PAIR = "amm-pair/v1";
constexpr std::string_view TAG_POOL = "amm-pool/v1";
constexpr std::string_view TAG_POOL_EVM = "amm-pool-evm/v1";
constexpr std::string_view M_ASSET_A = "asset_a";
constexpr std::string_view M_ASSET_B = "asset_b";
constexpr std::string_view M_POOL = "pool";
constexpr std::string_view M_ID = "id";
constexpr std::string_view M_TOTAL_SHARES = "total_shares";
constexpr std::string_view M_SHARES = "shares";
constexpr std::string_view P_POOL_ID = "pool_id";
constexpr std::string_view P_EVM_ADDRESS = "evm_address";
constexpr std::string_view CHAIN_PREFIX = "kelv1";
constexpr std::string_view EVM_PREFIX = "0x";
constexpr size_t ACCOUNT_DIGITS = 40;

bool accepted(std::string_view asset) { return asset == ZUQ || asset == ZEDI; }

std::string tagged_digest(std::string_view tag, std::string_view pool_id) {
    Json o = Json::object();
    o.set(std::string(TAG), tag);
    o.set(std::string(M_POOL), pool_id);
    return json::digest(o);
}

// Balances of any asset but "ZEDI" live in the native map, as the reserves are read.
std::string_view balance_map(std::string_view asset) {
    return asset == ZEDI ? core::K_EVM_BALANCES : core::K_BALANCES;
}

}  // namespace

Result<std::string> pool_id_for(std::string_view asset_1, std::string_view asset_2) {
    if (!accepted(asset_1) || !accepted(asset_2)) return err(E_UNKNOWN_ASSET);
    if (asset_1 == asset_2) return err(E_SAME_ASSETS);
    Json o = Json::object();
    o.set(std::string(TAG), TAG_PAIR);
    o.set(std::string(M_ASSET_A), std::min(asset_1, asset_2));
    o.set(std::string(M_ASSET_B), std::max(asset_1, asset_2));
    return json::digest(o);
}

std::string pool_native_account(std::string_view pool_id) {
    return std::string(CHAIN_PREFIX) + tagged_digest(TAG_POOL, pool_id).substr(0, ACCOUNT_DIGITS);
}

std::string pool_evm_account(std::string_view pool_id) {
    return std::string(EVM_PREFIX) + tagged_digest(TAG_POOL_EVM, pool_id).substr(0, ACCOUNT_DIGITS);
}

std::string pool_account(std::string_view asset, std::string_view pool_id) {
    return asset == ZUQ ? pool_native_account(pool_id) : pool_evm_account(pool_id);
}

std::optional<std::string_view> ledger_field(std::string_view asset) {
    if (asset == ZUQ) return core::K_BALANCES;
    if (asset == ZEDI) return core::K_EVM_BALANCES;
    return std::nullopt;
}

bool is_pool_evm_account(std::string_view lower_evm_address) {
    static const std::string account = pool_evm_account(*pool_id_for(ZUQ, ZEDI));
    return lower_evm_address == account;
}

i128 reserve_of(const Json& state, std::string_view pool_id, std::string_view asset) {
    return reserve_of(StagedState(state), pool_id, asset);
}

i128 reserve_of(const StagedState& s, std::string_view pool_id, std::string_view asset) {
    return s.int_entry(balance_map(asset), pool_account(asset, pool_id));
}

Result<std::string> user_account(StagedState& s, std::string_view sender, const Json& policy, std::string_view asset,
                                 std::string_view genesis_hash) {
    if (asset == ZUQ) return std::string(sender);
    s.ensure_map(K_AMM_EVM_LINKS);
    const std::string* linked = s.text_entry(K_AMM_EVM_LINKS, sender);
    const Json* given = policy.get(P_EVM_ADDRESS);
    if (!given || given->is_null()) {
        if (!linked) return err(E_NEEDS_LINK);
        return *linked;
    }
    const std::string* text = given->as_str();
    if (!text || !bridge::validate_evm_address(*text)) return err(E_EVM_ADDRESS);
    const std::string lower = bridge::evm_lower(*text);
    // The pool's own EVM account holds the "ZEDI" reserve: a sender linked to it would pay its
    // deposits and swaps out of the reserve it trades against and drain the pool.
    if (lower == bridge::EVM_ZERO_ADDRESS || is_pool_evm_account(lower)) return err(E_EVM_ADDRESS);
    if (!linked) {
        // Links made before links took a signature still replay from the node's own store.
        const Json* signature = policy.get(bridge::P_EVM_SIGNATURE);
        if (!signature) {
            if (!core::in_certified_replay()) return err(E_LINK_NEEDS_SIGNATURE);
        } else if (auto r = bridge::check_evm_control(*signature, lower, bridge::EVM_PURPOSE_AMM_LINK, sender,
                                                      genesis_hash);
                   !r) {
            return err(r.error());
        }
        s.put(K_AMM_EVM_LINKS, sender, lower);
        return lower;
    }
    if (*linked != lower) return err(E_LINK_MISMATCH);
    return lower;
}

Result<void> debit(StagedState& s, std::string_view asset, std::string_view address, i128 amount) {
    const std::string_view map = balance_map(asset);
    const i128 balance = s.int_entry(map, address);
    if (balance < amount) return err(E_FUNDS);
    s.put(map, address, balance - amount);
    return {};
}

Result<void> credit(StagedState& s, std::string_view asset, std::string_view address, i128 amount) {
    const std::string_view map = balance_map(asset);
    const i128 balance = s.int_entry(map, address);
    if (amount > core::MAX_AMOUNT || balance > core::MAX_AMOUNT - amount) return err(E_OVERFLOW);
    s.put(map, address, balance + amount);
    return {};
}

Result<PoolView> pool_or_reject(const StagedState& s, const Json& policy) {
    const Json* id = policy.get(P_POOL_ID);
    if (!id || !id->is_str()) return err(E_NEEDS_POOL_ID);
    const Json* pool = s.entry(K_AMM_POOLS, *id->as_str());
    if (!pool) return err(E_UNKNOWN_POOL);
    PoolView view;
    view.id = *id->as_str();
    view.asset_a = core::text_of(*pool, M_ASSET_A);
    view.asset_b = core::text_of(*pool, M_ASSET_B);
    view.total_shares = core::int_member(*pool, M_TOTAL_SHARES);
    return view;
}

i128 pool_shares_of(const StagedState& s, std::string_view pool_id, std::string_view holder) {
    const Json* pool = s.entry(K_AMM_POOLS, pool_id);
    const Json* shares = pool ? pool->get(M_SHARES) : nullptr;
    return shares ? core::int_member(*shares, holder) : 0;
}

Result<void> pool_add_shares(StagedState& s, std::string_view pool_id, std::string_view holder, i128 delta) {
    const Json* current = s.entry(K_AMM_POOLS, pool_id);
    if (!current || !current->is_object()) return {};
    Json pool = *current;
    i128 total;
    if (__builtin_add_overflow(core::int_member(pool, M_TOTAL_SHARES), delta, &total) || total > core::MAX_AMOUNT)
        return err(E_OVERFLOW);
    if (json::Object* shares = pool.get_mut(M_SHARES) ? pool.get_mut(M_SHARES)->as_object_mut() : nullptr) {
        i128 held;
        if (__builtin_add_overflow(core::int_member(*pool.get(M_SHARES), holder), delta, &held) ||
            held > core::MAX_AMOUNT)
            return err(E_OVERFLOW);
        if (delta < 0 && held == 0) shares->erase(std::string(holder));
        else shares->insert_or_assign(std::string(holder), Json(held));
    }
    pool.set(std::string(M_TOTAL_SHARES), total);
    s.put(K_AMM_POOLS, pool_id, std::move(pool));
    return {};
}

Result<i128> pint(const Json& policy, std::string_view key) {
    const Json* v = policy.get(key);
    const i128* n = v ? v->as_int() : nullptr;
    if (!n || *n < 0 || *n > core::MAX_AMOUNT) return err(std::string(E_INVALID_PREFIX) + std::string(key));
    return *n;
}

}  // namespace kelvarin_core::amm
