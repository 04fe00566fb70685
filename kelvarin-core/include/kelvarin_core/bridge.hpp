#pragma once
// Bridge helpers shared with the ledger: EVM address texts, lock ids and validator attestations.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::bridge {

inline constexpr std::string_view EVM_ZERO_ADDRESS = "0x0000000000000000000000000000000000000000";
inline constexpr std::string_view ATTEST_DOMAIN = "KELVARIN/BRIDGE-ATTEST/V1";
inline constexpr std::string_view ACTION_MINT = "mint";
inline constexpr std::string_view ACTION_RELEASE = "release";

inline constexpr std::string_view E_ATTEST_LIST = "bad bridge attestation list";
inline constexpr std::string_view E_ATTEST_MALFORMED = "malformed bridge attestation";
inline constexpr std::string_view E_ATTEST_UNAUTHORIZED = "duplicate or unauthorized bridge attestation";
inline constexpr std::string_view E_ATTEST_SIGNATURE = "invalid bridge attestation signature";
inline constexpr std::string_view E_ATTEST_THRESHOLD = "bridge attestation threshold not reached";
inline constexpr std::string_view E_ATTEST_ACTION = "unknown bridge attestation action";

// "0x" and 40 hex digits, all lower, all upper, or in EIP-55 checksum case.
bool validate_evm_address(std::string_view text);
// The text with A-F turned into a-f.
std::string evm_lower(std::string_view text);

// Digest of {bridge: "lock-v1", genesis (null when none), nonce, sender}.
std::string lock_id_for(std::optional<std::string_view> genesis, std::string_view sender, json::i128 nonce);
// Domain tag, a zero byte, and the canonical statement {action, amount, dest_evm, genesis, lock_id, owner}.
Result<std::string> attestation_message(std::optional<std::string_view> genesis, std::string_view action,
                                        const json::Json& lock);
// Accepts a list of distinct, valid attestations by registry validators that exceeds 2n/3.
Result<void> check_attestations(const json::Json& state, std::optional<std::string_view> genesis,
                                std::string_view action, const json::Json& lock, const json::Json& attestations);

// Proof of control of an EVM address, asked before anything moves that address's balance on
// behalf of a native account: an Ethereum personal-message signature (EIP-191, as wallets such
// as ethers' signMessage make it) by that address over a text naming the purpose, the native
// address and the genesis hash, so that it authorises nothing else on no other chain.
inline constexpr std::string_view P_EVM_SIGNATURE = "evm_signature";
inline constexpr std::string_view EVM_PURPOSE_AMM_LINK = "kelvarin-amm-evm-link/v1";
inline constexpr std::string_view EVM_PURPOSE_BRIDGE_BURN = "kelvarin-bridge-burn/v1";
inline constexpr std::string_view E_EVM_CONTROL = "evm_signature does not prove control of the EVM address";

// The EVM address that holds the wrapped units of locks bound for a bridge gateway: the first 20
// bytes of the digest of {"bridge": name}. No key exists for it, so nothing but the bridge's own
// transactions moves its balance, and a burn from it needs no signature of its "owner".
inline constexpr std::string_view SOLANA_GATEWAY_NAME = "zavelo-solana-gateway-v1";
std::string gateway_evm_address(std::string_view name);

// "<purpose>\nkelvarin address: <address>\ngenesis: <genesis hash>" with the purpose as given
// (the bridge adds the lock id to its tag).
std::string evm_control_message(std::string_view purpose, std::string_view native_address,
                                std::string_view genesis_hash);
// Accepts a "0x" + 130 hex digit signature (r, s, v with v 27/28 or 0/1, s in the lower half of
// the group order) whose signer is `lower_evm_address`; anything else is E_EVM_CONTROL.
Result<void> check_evm_control(const json::Json& signature, std::string_view lower_evm_address,
                               std::string_view purpose, std::string_view native_address,
                               std::string_view genesis_hash);

}  // namespace kelvarin_core::bridge
