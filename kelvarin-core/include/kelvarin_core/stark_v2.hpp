#pragma once
// The second shielded pool: its record, transactions and in-process proof check.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/rescue.hpp"

namespace kelvarin_core::stark_v2 {

using json::i128;
using json::Json;

inline constexpr std::string_view K_STARK_POOL_V2 = "stark_pool_v2";

Result<void> init_pool_v2(Json& state, i128 depth, i128 root_window);
std::string pool_v2_address();
Result<const Json*> pool_v2_ref(const Json& state);
Result<Json*> pool_v2_mut(Json& state);

// The eight public inputs of a v2 spend, checked for form and range.
struct PublicInputsV2 {
    rescue::Digest root{};
    rescue::Digest nullifier{};
    rescue::Digest aux1{};
    rescue::Digest aux2{};
    i128 mode = 0;
    i128 out_amount = 0;
    i128 recipient = 0;
    i128 depth = 0;
};
Result<PublicInputsV2> parse_public_inputs_v2(const Json& value);
// Checks the proof text and verifies the proof against the pool's statement; every failure
// after the text check is "invalid stark v2 proof".
Result<void> verify_or_reject_v2(const Json& proof, const PublicInputsV2& inputs);

// Checks a deposit proof: the note `commitment` holds exactly `amount` (below 2^64). The texts
// name the pool the deposit goes to: `malformed` for a proof that is not lowercase hex of 2 to
// 1,000,000 characters, `invalid` for every failure after that.
Result<void> verify_deposit_or_reject(const Json& proof, const rescue::Digest& commitment, i128 amount,
                                      std::string_view malformed, std::string_view invalid);

Result<void> check_root_and_nullifier_v2(const Json& pool, const PublicInputsV2& inputs);
Result<void> assert_invariant_v2(const Json& state, const Json& pool);

// Applies stark_v2_deposit, stark_v2_transfer or stark_v2_withdraw; unchanged state on rejection.
Result<void> apply_stark_v2(Json& state, const Json& tx);
// Work-copy steps of apply_stark_v2; they may leave the work copy half changed on failure.
Result<void> apply_deposit_v2(Json& work, std::string_view sender, i128 amount, const rescue::Digest& commitment);
Result<void> apply_transfer_v2(Json& work, const Json& proof, const Json& public_inputs);
Result<void> apply_withdraw_v2(Json& work, const Json& proof, const Json& public_inputs, std::string_view recipient);

}  // namespace kelvarin_core::stark_v2
