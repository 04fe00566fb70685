#pragma once
// The state transition: applying signed transactions to the state document, and the state
// accessors that the transaction handlers share.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::evm_contract {
struct EvmBlockCtx;
}

namespace kelvarin_core::core {

using json::i128;
using json::Json;
using kelvarin_core::err;

inline constexpr std::string_view CHAIN_ID = "kelvarin-local-devnet-10";
inline constexpr i128 FEE = 1;
// Amounts, stakes and credited balances stay within a signed 64-bit value.
inline constexpr i128 MAX_AMOUNT = 9223372036854775807;

// State entries that the dispatcher and its handlers read and write.
inline constexpr std::string_view K_BALANCES = "balances";
inline constexpr std::string_view K_NONCES = "nonces";
inline constexpr std::string_view K_FEE_POOL = "fee_pool";
inline constexpr std::string_view K_KEYS = "keys";
inline constexpr std::string_view K_POLICIES = "policies";
inline constexpr std::string_view K_AGENTS = "agents";
inline constexpr std::string_view K_AGENT_SPENT = "agent_spent";
inline constexpr std::string_view K_LAST_TRANSFER_HEIGHT = "last_transfer_height";
inline constexpr std::string_view K_CONTRACTS = "contracts";
inline constexpr std::string_view K_EVM_BALANCES = "evm_balances";
inline constexpr std::string_view K_STAKES = "stakes";
inline constexpr std::string_view K_UNBONDING = "unbonding";
// Chain settings carried by the state document.
inline constexpr std::string_view K_TX_FORMAT = "tx_format";
inline constexpr std::string_view K_TAVRO_RESOURCES = "tavro_resources";
inline constexpr std::string_view K_ECDSA_MODE = "ecdsa_mode";
inline constexpr std::string_view K_EVM_MODE = "evm_mode";
inline constexpr std::string_view TX_FORMAT_V2 = "slim-v2";
inline constexpr std::string_view TAVRO_RESOURCES_SEND = "send-resource-v1";
inline constexpr std::string_view ECDSA_MODE_ON = "ecdsa-secp256k1-v1";
inline constexpr std::string_view EVM_MODE_CANCUN = "evm-cancun-v1";

// Applies one transaction to the state in place, or refuses it leaving the state unchanged.
Result<void> apply_tx(Json& state, const Json& tx, i128 height, std::string_view genesis_hash);
Result<void> apply_tx_with_ctx(Json& state, const Json& tx, i128 height, std::string_view genesis_hash,
                               evm_contract::EvmBlockCtx* ctx);

// A sender's key that a successful V2 transaction registers in `keys`.
struct KeyRegistration {
    std::string address;
    std::string algorithm;
    std::string public_key;
};
// All checks and the handler; the caller writes the registration last.
Result<std::optional<KeyRegistration>> apply_tx_inner(Json& state, const Json& tx, i128 height,
                                                      std::string_view genesis_hash,
                                                      evm_contract::EvmBlockCtx* ctx);

// state.balances[address] when an integer, else 0.
i128 balance_of(const Json& state, std::string_view address);
// state.nonces[address] when an integer, else 0.
i128 nonce_of(const Json& state, std::string_view address);
// state[map][key] = value, creating an absent map; drops the value when state or the map is no object.
void set_in_map(Json& state, std::string_view map, std::string_view key, Json value);
// null false; bool itself; integer non-zero; text, array and object non-empty.
bool truthy(const Json& value);
// The text of a member, or empty text when absent or not text.
std::string text_of(const Json& value, std::string_view key);
// text_of without the copy (empty when absent or not text), for the kilobytes of key and
// signature hex that are only read. Valid while `value` is unchanged.
std::string_view text_view(const Json& value, std::string_view key);
// state[key] when an integer, else 0.
i128 int_member(const Json& value, std::string_view key);

// Handlers of the native kinds. The transfer and admin handlers leave fee_pool and the nonce to
// the dispatcher; the staking family books both itself.
Result<void> apply_transfer(Json& state, const Json& tx, i128 height, std::string_view sender,
                            std::string_view recipient, i128 balance, i128 amount, std::string_view algorithm,
                            std::string_view public_key);
Result<void> apply_evm_fund(Json& state, const Json& tx, i128 height, std::string_view sender, i128 balance,
                            i128 amount);
Result<void> apply_stake_family(Json& state, const Json& tx, i128 height, std::string_view sender, i128 balance,
                                i128 amount);
Result<void> apply_admin_or_contract(Json& state, const Json& tx, i128 height, std::string_view sender,
                                     std::string_view recipient, i128 balance, i128 amount,
                                     std::string_view signer_address, std::string_view algorithm,
                                     std::string_view public_key, const Json& payload, bool send_enabled);

}  // namespace kelvarin_core::core
