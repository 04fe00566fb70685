#pragma once
// The signed transaction document: its signing messages and its writer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::core {

using json::i128;
using json::Json;

inline constexpr std::string_view TX_TAG_V1 = "KELVARIN/DEVNET/TX/V1";
inline constexpr std::string_view TX_TAG_V2 = "KELVARIN/DEVNET/TX/V2";
inline constexpr std::string_view VOZUDIDA_TAG_V1 = "KELVARIN/DEVNET/VOZUDIDA/V1";
inline constexpr std::string_view VOZUDIDA_TAG_V2 = "KELVARIN/DEVNET/VOZUDIDA/V2";

// Members of the transaction document and of its `auth` object.
inline constexpr std::string_view TX_AMOUNT = "amount";
inline constexpr std::string_view TX_AUTH = "auth";
inline constexpr std::string_view TX_CHAIN_ID = "chain_id";
inline constexpr std::string_view TX_FEE = "fee";
inline constexpr std::string_view TX_KIND = "kind";
inline constexpr std::string_view TX_NONCE = "nonce";
inline constexpr std::string_view TX_POLICY = "policy";
inline constexpr std::string_view TX_RECIPIENT = "recipient";
inline constexpr std::string_view TX_SENDER = "sender";
inline constexpr std::string_view AUTH_ALGORITHM = "algorithm";
inline constexpr std::string_view AUTH_PUBLIC_KEY = "public_key";
inline constexpr std::string_view AUTH_SIGNATURE = "signature";
inline constexpr std::string_view AUTH_VOZUDIDA_VOTES = "vozudida_votes";
inline constexpr std::string_view VOTE_ADDRESS = "address";
// Wallet members read by the writer.
inline constexpr std::string_view WALLET_ADDRESS = "address";
inline constexpr std::string_view WALLET_PRIVATE_KEY = "private_key";

// Canonical text of the document without `auth` (a non-object gives its own canonical text).
std::string unsigned_body_text(const Json& tx);
// tag, one zero byte, body text.
std::string tx_signing_message(std::string_view body_text, bool v2);
std::string vozudida_signing_message(std::string_view body_text, bool v2);

// The common writer: V2 when `v2`; `auth.public_key` always in V1, in V2 only when include_public_key.
Result<Json> create_signed_tx_impl(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                                   std::string_view kind, Json policy, std::optional<std::string_view> sender,
                                   const std::vector<Json>* vozudidas, bool v2, bool include_public_key);
Result<Json> create_signed_tx(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                              std::string_view kind, Json policy, std::optional<std::string_view> sender = std::nullopt,
                              const std::vector<Json>* vozudidas = nullptr);
Result<Json> create_signed_tx_v2(const Json& wallet, std::string_view recipient, i128 amount, i128 nonce,
                                 std::string_view kind, Json policy, std::optional<std::string_view> sender,
                                 const std::vector<Json>* vozudidas, bool include_public_key);

// Signs in the format the chain's state names: V2 on a "slim-v2" chain, with the public key only
// while the state has not registered the sender's key; V1 on every other chain.
Result<Json> create_signed_tx_for_state(const Json& state, const Json& wallet, std::string_view recipient, i128 amount,
                                        i128 nonce, std::string_view kind, Json policy);

}  // namespace kelvarin_core::core
