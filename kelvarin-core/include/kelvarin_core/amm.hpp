#pragma once
// The constant-product pool between "ZUQ" (native balances) and "ZEDI" (EVM subledger balances):
// pool identity and accounts, and the pricing rules. The transactions are in modules.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::amm {

using json::i128;
using json::Json;
using json::u128;

inline constexpr std::string_view ZUQ = "ZUQ";
inline constexpr std::string_view ZEDI = "ZEDI";
inline constexpr std::string_view K_AMM_POOLS = "amm_pools";
inline constexpr std::string_view K_AMM_EVM_LINKS = "amm_evm_links";
// Shares locked under the pool's own account at the first deposit.
inline constexpr i128 MINIMUM_LIQUIDITY = 1000;

inline constexpr std::string_view E_UNKNOWN_ASSET = "unknown amm asset";
inline constexpr std::string_view E_SAME_ASSETS = "amm pool needs two distinct assets";
inline constexpr std::string_view E_NEEDS_POOL_ID = "amm policy needs a pool_id";
inline constexpr std::string_view E_UNKNOWN_POOL = "unknown amm pool";
inline constexpr std::string_view E_EVM_ADDRESS = "invalid amm EVM address";
inline constexpr std::string_view E_LINK_MISMATCH = "EVM address does not match the linked address";
inline constexpr std::string_view E_NEEDS_LINK = "an EVM address must be linked for this amm operation";
// A link moves the address's "ZEDI": before it is made, the address's key must agree.
inline constexpr std::string_view E_LINK_NEEDS_SIGNATURE =
    "linking an EVM address requires evm_signature by that address";
inline constexpr std::string_view E_FUNDS = "insufficient amm funds";
inline constexpr std::string_view E_OVERFLOW = "amm balance overflow";
inline constexpr std::string_view E_INVALID_PREFIX = "invalid amm ";
inline constexpr std::string_view E_QUOTE_INPUT = "amm quote needs a positive integer input";
inline constexpr std::string_view E_NO_LIQUIDITY = "amm pool has no liquidity";
inline constexpr std::string_view E_MIN_LIQUIDITY = "initial liquidity below the minimum-liquidity lock";
inline constexpr std::string_view E_REMOVE_QUOTE = "amm quote needs a live pool and positive shares";

// The pool as read for one transaction.
struct PoolView {
    i128 total_shares = 0;
    std::string id;
    std::string asset_a;
    std::string asset_b;
};

// Digest of {zavelo: "amm-pair/v1", asset_a, asset_b} with the names in byte order.
Result<std::string> pool_id_for(std::string_view asset_1, std::string_view asset_2);
// "kelv1" / "0x" and the first 40 digits of the pool account digests.
std::string pool_native_account(std::string_view pool_id);
std::string pool_evm_account(std::string_view pool_id);
// The native account for "ZUQ", the EVM account for any other asset.
std::string pool_account(std::string_view asset, std::string_view pool_id);
// "balances" or "evm_balances"; none for another name.
std::optional<std::string_view> ledger_field(std::string_view asset);
// True for the EVM account of the one pool that can exist (lower-case text).
bool is_pool_evm_account(std::string_view lower_evm_address);
// The balance of the pool's account for the asset; 0 when missing.
i128 reserve_of(const Json& state, std::string_view pool_id, std::string_view asset);

// floor(a * b / c) with the product kept in 256 bits; none when c is 0 or the quotient needs
// more than 128 bits.
std::optional<u128> mul_div_floor(u128 a, u128 b, u128 c);
// Largest s with s * s <= p.
u128 isqrt(u128 p);
// floor(amount_in * 997 * reserve_out / (reserve_in * 1000 + amount_in * 997)).
Result<i128> get_amount_out(i128 amount_in, i128 reserve_in, i128 reserve_out);
// Shares minted for a deposit; the first deposit mints sqrt(a * b) - 1000.
Result<i128> quote_add_liquidity(i128 total_shares, i128 reserve_a, i128 reserve_b, i128 amount_a, i128 amount_b);
// Payouts (a, b) for burning `shares`.
Result<std::pair<i128, i128>> quote_remove_liquidity(i128 total_shares, i128 reserve_a, i128 reserve_b,
                                                     i128 shares);

}  // namespace kelvarin_core::amm
