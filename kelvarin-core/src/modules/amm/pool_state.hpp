#pragma once
// Pool, account and balance bookkeeping of the AMM over the staged state of one transaction.
#include <string>
#include <string_view>

#include "kelvarin_core/amm.hpp"
#include "modules/staged_state.hpp"

namespace kelvarin_core::amm {

using modules::StagedState;

// The account that pays or receives the asset for the sender; links an `evm_address` on first use,
// which takes the address's `evm_signature` over the sender and the genesis hash.
Result<std::string> user_account(StagedState& s, std::string_view sender, const Json& policy, std::string_view asset,
                                 std::string_view genesis_hash);
i128 reserve_of(const StagedState& s, std::string_view pool_id, std::string_view asset);
Result<void> debit(StagedState& s, std::string_view asset, std::string_view address, i128 amount);
Result<void> credit(StagedState& s, std::string_view asset, std::string_view address, i128 amount);
Result<PoolView> pool_or_reject(const StagedState& s, const Json& policy);
i128 pool_shares_of(const StagedState& s, std::string_view pool_id, std::string_view holder);
// Adds delta to the holder's shares and to `total_shares`; a holder burned to 0 is removed.
Result<void> pool_add_shares(StagedState& s, std::string_view pool_id, std::string_view holder, i128 delta);
// The policy integer under key, within 0..2^63-1.
Result<i128> pint(const Json& policy, std::string_view key);

}  // namespace kelvarin_core::amm
