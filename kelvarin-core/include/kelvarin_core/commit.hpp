#pragma once
// Adding certified blocks to a chain document, replaying whole chains, and in-process finalisation.
#include <optional>
#include <string_view>

#include "kelvarin_core/genesis.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::core {

using json::i128;
using json::Json;

inline constexpr std::string_view E_MALFORMED_BLOCK = "malformed block";
inline constexpr std::string_view E_PROPOSAL_MISMATCH = "invalid proposal / parent / state root";
inline constexpr std::string_view E_INVALID_CERTIFICATE = "invalid certificate";
inline constexpr std::string_view E_MALFORMED_VOTE = "malformed vote";
inline constexpr std::string_view E_UNAUTHORIZED_VOTE = "unauthorized or duplicated vote";
inline constexpr std::string_view E_BAD_SIGNATURE = "bad validator signature";
inline constexpr std::string_view E_WEIGHTED_QUORUM = "weighted quorum not reached";
inline constexpr std::string_view E_QUORUM = "quorum not reached";
inline constexpr std::string_view E_SUPPLY = "supply conservation violated";
inline constexpr std::string_view E_MISSING_ORIGIN = "missing trusted genesis origin";
inline constexpr std::string_view E_GENESIS_TAMPERED = "genesis tampered";
inline constexpr std::string_view E_FINAL_STATE = "final state mismatch";
inline constexpr std::string_view E_NO_GENESIS = "chain has no genesis";

// True when the block has exactly the block keys of the chain's EVM mode.
Result<bool> block_keys_ok(const Json& chain, const Json& block);
// The native units a state accounts for (wrapping 128-bit sum; bridge_wrapped counts negatively).
i128 native_supply(const Json& state);
// The block certificate check of every commit path: an array of single-round block votes over
// the block hash, counted against the distinct identities of `validator_set` (by stake when
// `weights` is given), or a BFT certificate object; any other value is "invalid certificate".
Result<void> check_certificate(const Json& certificate, const json::List& validator_set,
                               std::string_view genesis_hash, i128 height, std::string_view block_hash,
                               const std::optional<VoteWeights>& weights);
// Re-executes the block, checks it equals that proposal plus a valid certificate and that
// supply is conserved, then appends it and replaces the state. A refusal changes nothing. With
// `previous_state`, the replaced state is moved there, so the caller can undo without a copy.
Result<void> commit(Json& chain, const Json& block, Json* previous_state = nullptr);
// Replays the chain from a genesis rebuilt from its origin and settings; names the first fault.
Result<void> verify_chain(const Json& chain);
// Builds the proposal, signs block votes with every wallet and commits; returns the committed block.
Result<Json> local_finalize(Json& chain, const json::List& txs, const json::List& wallets);

}  // namespace kelvarin_core::core
