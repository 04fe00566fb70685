// The four AMM transaction kinds. Every write is staged and reaches the state only after the
// last check, so a refused transaction leaves no fee, link, pool or nonce behind.
#include <algorithm>
#include <array>
#include <string>

#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/core.hpp"
#include "kelvarin_core/modules.hpp"
#include "kelvarin_core/tx.hpp"
#include "modules/amm/pool_state.hpp"

namespace kelvarin_core::amm {

namespace {

using core::FEE;
using core::MAX_AMOUNT;

constexpr std::string_view CREATE_POOL = "amm_create_pool";
constexpr std::string_view ADD_LIQUIDITY = "amm_add_liquidity";
constexpr std::string_view REMOVE_LIQUIDITY = "amm_remove_liquidity";
constexpr std::string_view SWAP = "amm_swap";
constexpr std::array<std::string_view, 4> KINDS = {CREATE_POOL, ADD_LIQUIDITY, REMOVE_LIQUIDITY, SWAP};

constexpr std::string_view P_ASSET_A = "asset_a";
constexpr std::string_view P_ASSET_B = "asset_b";
constexpr std::string_view P_POOL_ID = "pool_id";
constexpr std::string_view P_AMOUNT_B = "amount_b";
constexpr std::string_view P_MIN_SHARES = "min_shares";
constexpr std::string_view P_MIN_A = "min_a";
constexpr std::string_view P_MIN_B = "min_b";
constexpr std::string_view P_ASSET_IN = "asset_in";
constexpr std::string_view P_MIN_OUT = "min_out";
constexpr std::string_view P_MAX_HEIGHT = "max_height";
constexpr std::string_view P_EVM_ADDRESS = "evm_address";

constexpr std::string_view E_SHAPE = "amm transactions require signed self-recipient and policy object";
constexpr std::string_view E_AMOUNT = "invalid amm amount";
constexpr std::string_view E_FEE_BALANCE = "insufficient amm fee balance";
constexpr std::string_view E_UNKNOWN_OPERATION = "unknown amm operation";
constexpr std::string_view E_CREATE_POLICY = "amm_create_pool requires exactly asset_a and asset_b";
constexpr std::string_view E_CREATE_AMOUNT = "amm_create_pool requires amount 0";
constexpr std::string_view E_POOL_EXISTS = "amm pool already exists";
constexpr std::string_view E_ADD_POLICY = "invalid amm_add_liquidity policy";
constexpr std::string_view E_LIQUIDITY_POSITIVE = "liquidity amounts must be positive";
constexpr std::string_view E_ONE_SIDED = "amm pool has a one-sided reserve";
constexpr std::string_view E_RATIO = "amm deposit must match the pool ratio exactly";
constexpr std::string_view E_MINT_SLIPPAGE = "liquidity mint below min_shares (slippage)";
constexpr std::string_view E_REMOVE_POLICY = "invalid amm_remove_liquidity policy";
constexpr std::string_view E_BURN_POSITIVE = "shares to burn must be positive";
constexpr std::string_view E_LP_SHARES = "insufficient LP shares";
constexpr std::string_view E_PAYOUT_SLIPPAGE = "liquidity payout below min (slippage)";
constexpr std::string_view E_PAYOUT_DUST = "liquidity payout is dust";
constexpr std::string_view E_SWAP_POLICY = "invalid amm_swap policy";
constexpr std::string_view E_SWAP_EXPIRED = "amm swap expired (max_height passed)";
constexpr std::string_view E_ASSET_IN = "asset_in is not one of the pool assets";
constexpr std::string_view E_SWAP_POSITIVE = "swap input must be positive";
constexpr std::string_view E_SWAP_RANGE = "swap output out of range";
constexpr std::string_view E_SWAP_SLIPPAGE = "swap output below min_out (slippage)";
constexpr std::string_view E_K_DECREASED = "amm invariant violated: k decreased";
constexpr std::string_view E_FEE_POOL_OVERFLOW = "amm fee pool overflow";

// What one kind works on.
struct Ctx {
    StagedState& s;
    const Json& policy;
    const std::string& sender;
    i128 amount;
    i128 height;
    std::string_view genesis;
};

// The policy has exactly `keys`, plus optionally `evm_address`, whose `evm_signature` may come
// with it.
bool shape_with_link(const Json& policy, std::initializer_list<std::string_view> keys) {
    const bool address = policy.get(P_EVM_ADDRESS) != nullptr;
    const bool signature = policy.get(bridge::P_EVM_SIGNATURE) != nullptr;
    if (signature && !address) return false;
    if (!address) return policy.key_set_eq(keys);
    Json rest = policy;
    rest.as_object_mut()->erase(std::string(P_EVM_ADDRESS));
    rest.as_object_mut()->erase(std::string(bridge::P_EVM_SIGNATURE));
    return rest.key_set_eq(keys);
}

std::string str_or_empty(const Json& o, std::string_view key) { return core::text_of(o, key); }

Result<void> create_pool(Ctx& c) {
    if (!c.policy.key_set_eq({P_ASSET_A, P_ASSET_B})) return err(E_CREATE_POLICY);
    if (c.amount != 0) return err(E_CREATE_AMOUNT);
    const std::string a = str_or_empty(c.policy, P_ASSET_A), b = str_or_empty(c.policy, P_ASSET_B);
    auto id = pool_id_for(a, b);
    if (!id) return err(id.error());
    if (c.s.entry(K_AMM_POOLS, *id)) return err(E_POOL_EXISTS);
    Json pool = Json::object();
    pool.set("id", *id);
    pool.set("asset_a", std::min(a, b));
    pool.set("asset_b", std::max(a, b));
    pool.set("total_shares", 0);
    pool.set("shares", Json::object());
    c.s.put(K_AMM_POOLS, *id, std::move(pool));
    // Zero entries make the pool accounts visible in maps that already exist.
    for (std::string_view asset : {std::string_view(std::min(a, b)), std::string_view(std::max(a, b))}) {
        const std::string_view map = *ledger_field(asset);
        const std::string account = pool_account(asset, *id);
        if (c.s.map_is_object(map) && !c.s.entry(map, account)) c.s.put(map, account, 0, false);
    }
    return {};
}

Result<void> add_liquidity(Ctx& c) {
    if (!shape_with_link(c.policy, {P_POOL_ID, P_AMOUNT_B, P_MIN_SHARES})) return err(E_ADD_POLICY);
    auto pool = pool_or_reject(c.s, c.policy);
    if (!pool) return err(pool.error());
    auto amount_b = pint(c.policy, P_AMOUNT_B);
    if (!amount_b) return err(amount_b.error());
    auto min_shares = pint(c.policy, P_MIN_SHARES);
    if (!min_shares) return err(min_shares.error());
    const i128 amount_a = c.amount;
    if (amount_a <= 0 || *amount_b <= 0) return err(E_LIQUIDITY_POSITIVE);
    const i128 reserve_a = reserve_of(c.s, pool->id, pool->asset_a);
    const i128 reserve_b = reserve_of(c.s, pool->id, pool->asset_b);
    Result<i128> minted;
    i128 lock = 0;
    if (pool->total_shares != 0) {
        if (reserve_a <= 0 || reserve_b <= 0) return err(E_ONE_SIDED);
        i128 lhs, rhs;
        if (__builtin_mul_overflow(amount_a, reserve_b, &lhs) || __builtin_mul_overflow(*amount_b, reserve_a, &rhs))
            return err(E_OVERFLOW);
        if (lhs != rhs) return err(E_RATIO);
        minted = quote_add_liquidity(pool->total_shares, reserve_a, reserve_b, amount_a, *amount_b);
    } else {
        minted = quote_add_liquidity(0, reserve_a, reserve_b, amount_a, *amount_b);
        lock = MINIMUM_LIQUIDITY;
    }
    if (!minted) return err(minted.error());
    if (*minted <= 0 || *minted < *min_shares) return err(E_MINT_SLIPPAGE);
    auto account_a = user_account(c.s, c.sender, c.policy, pool->asset_a, c.genesis);
    if (!account_a) return err(account_a.error());
    auto account_b = user_account(c.s, c.sender, c.policy, pool->asset_b, c.genesis);
    if (!account_b) return err(account_b.error());
    if (auto r = debit(c.s, pool->asset_a, *account_a, amount_a); !r) return r;
    if (auto r = debit(c.s, pool->asset_b, *account_b, *amount_b); !r) return r;
    if (auto r = credit(c.s, pool->asset_a, pool_account(pool->asset_a, pool->id), amount_a); !r) return r;
    if (auto r = credit(c.s, pool->asset_b, pool_account(pool->asset_b, pool->id), *amount_b); !r) return r;
    if (lock != 0)
        if (auto r = pool_add_shares(c.s, pool->id, pool_native_account(pool->id), lock); !r) return r;
    return pool_add_shares(c.s, pool->id, c.sender, *minted);
}

Result<void> remove_liquidity(Ctx& c) {
    if (!shape_with_link(c.policy, {P_POOL_ID, P_MIN_A, P_MIN_B})) return err(E_REMOVE_POLICY);
    auto pool = pool_or_reject(c.s, c.policy);
    if (!pool) return err(pool.error());
    auto min_a = pint(c.policy, P_MIN_A);
    if (!min_a) return err(min_a.error());
    auto min_b = pint(c.policy, P_MIN_B);
    if (!min_b) return err(min_b.error());
    if (c.amount == 0) return err(E_BURN_POSITIVE);
    if (pool_shares_of(c.s, pool->id, c.sender) < c.amount) return err(E_LP_SHARES);
    auto out = quote_remove_liquidity(pool->total_shares, reserve_of(c.s, pool->id, pool->asset_a),
                                      reserve_of(c.s, pool->id, pool->asset_b), c.amount);
    if (!out) return err(out.error());
    const auto [out_a, out_b] = *out;
    if (out_a < *min_a || out_b < *min_b) return err(E_PAYOUT_SLIPPAGE);
    if (out_a <= 0 && out_b <= 0) return err(E_PAYOUT_DUST);
    auto account_a = user_account(c.s, c.sender, c.policy, pool->asset_a, c.genesis);
    if (!account_a) return err(account_a.error());
    auto account_b = user_account(c.s, c.sender, c.policy, pool->asset_b, c.genesis);
    if (!account_b) return err(account_b.error());
    if (auto r = debit(c.s, pool->asset_a, pool_account(pool->asset_a, pool->id), out_a); !r) return r;
    if (auto r = debit(c.s, pool->asset_b, pool_account(pool->asset_b, pool->id), out_b); !r) return r;
    if (auto r = credit(c.s, pool->asset_a, *account_a, out_a); !r) return r;
    if (auto r = credit(c.s, pool->asset_b, *account_b, out_b); !r) return r;
    return pool_add_shares(c.s, pool->id, c.sender, -c.amount);
}

bool swap_policy_shape(const Json& p) {
    return shape_with_link(p, {P_POOL_ID, P_ASSET_IN, P_MIN_OUT}) ||
           shape_with_link(p, {P_POOL_ID, P_ASSET_IN, P_MIN_OUT, P_MAX_HEIGHT});
}

Result<void> swap(Ctx& c) {
    if (!swap_policy_shape(c.policy)) return err(E_SWAP_POLICY);
    auto pool = pool_or_reject(c.s, c.policy);
    if (!pool) return err(pool.error());
    if (c.policy.get(P_MAX_HEIGHT)) {
        auto max_height = pint(c.policy, P_MAX_HEIGHT);
        if (!max_height) return err(max_height.error());
        if (c.height > *max_height) return err(E_SWAP_EXPIRED);
    }
    const std::string asset_in = str_or_empty(c.policy, P_ASSET_IN);
    if (asset_in != pool->asset_a && asset_in != pool->asset_b) return err(E_ASSET_IN);
    const std::string asset_out = asset_in == pool->asset_a ? pool->asset_b : pool->asset_a;
    auto min_out = pint(c.policy, P_MIN_OUT);
    if (!min_out) return err(min_out.error());
    if (c.amount == 0) return err(E_SWAP_POSITIVE);
    const i128 reserve_in = reserve_of(c.s, pool->id, asset_in);
    const i128 reserve_out = reserve_of(c.s, pool->id, asset_out);
    auto out = get_amount_out(c.amount, reserve_in, reserve_out);
    if (!out) return err(out.error());
    if (*out <= 0 || *out >= reserve_out) return err(E_SWAP_RANGE);
    if (*out < *min_out) return err(E_SWAP_SLIPPAGE);
    i128 k_before, k_after, grown_in;
    if (__builtin_add_overflow(reserve_in, c.amount, &grown_in) ||
        __builtin_mul_overflow(reserve_in, reserve_out, &k_before) ||
        __builtin_mul_overflow(grown_in, reserve_out - *out, &k_after))
        return err(E_OVERFLOW);
    if (k_after < k_before) return err(E_K_DECREASED);
    auto account_in = user_account(c.s, c.sender, c.policy, asset_in, c.genesis);
    if (!account_in) return err(account_in.error());
    auto account_out = user_account(c.s, c.sender, c.policy, asset_out, c.genesis);
    if (!account_out) return err(account_out.error());
    if (auto r = debit(c.s, asset_in, *account_in, c.amount); !r) return r;
    if (auto r = credit(c.s, asset_in, pool_account(asset_in, pool->id), c.amount); !r) return r;
    if (auto r = debit(c.s, asset_out, pool_account(asset_out, pool->id), *out); !r) return r;
    return credit(c.s, asset_out, *account_out, *out);
}

}  // namespace

bool is_amm_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

Result<void> apply_amm(Json& state, const Json& tx, i128 height, std::string_view genesis_hash) {
    const std::string sender = core::text_of(tx, core::TX_SENDER);
    const Json* recipient = tx.get(core::TX_RECIPIENT);
    const Json* policy = tx.get(core::TX_POLICY);
    if (!tx.is_object() || tx.as_object()->empty() || !recipient || !recipient->is_str() ||
        *recipient->as_str() != sender || !policy || !policy->is_object())
        return err(E_SHAPE);
    const Json* amount_json = tx.get(core::TX_AMOUNT);
    const i128* amount = amount_json ? amount_json->as_int() : nullptr;
    if (!amount || *amount < 0 || *amount > MAX_AMOUNT) return err(E_AMOUNT);
    const Json* fee_pool = state.get(core::K_FEE_POOL);
    const i128 balance = core::balance_of(state, sender);
    if ((fee_pool && fee_pool->is_int() && *fee_pool->as_int() >= MAX_AMOUNT) || balance < FEE)
        return err(E_FEE_BALANCE);

    StagedState s(state);
    s.ensure_map(K_AMM_POOLS);
    // The fee comes first: a "ZUQ" debit of the sender below sees the balance after it.
    s.put(core::K_BALANCES, sender, balance - FEE, false);

    Ctx c{s, *policy, sender, *amount, height, genesis_hash};
    const std::string kind = core::text_of(tx, core::TX_KIND);
    Result<void> done;
    if (kind == CREATE_POOL) done = create_pool(c);
    else if (kind == ADD_LIQUIDITY) done = add_liquidity(c);
    else if (kind == REMOVE_LIQUIDITY) done = remove_liquidity(c);
    else if (kind == SWAP) done = swap(c);
    else done = err(E_UNKNOWN_OPERATION);
    if (!done) return done;

    i128 fee_total;
    if (__builtin_add_overflow(s.int_member(core::K_FEE_POOL), FEE, &fee_total) || fee_total > MAX_AMOUNT)
        return err(E_FEE_POOL_OVERFLOW);
    s.put_member(core::K_FEE_POOL, fee_total);
    const Json* nonce = tx.get(core::TX_NONCE);
    s.put(core::K_NONCES, sender, nonce ? *nonce : Json(), false);
    s.commit(state);
    return {};
}

}  // namespace kelvarin_core::amm
