#pragma once
// The third shielded pool's record and its activation at height 100.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::starkx {

using json::i128;
using json::Json;

inline constexpr std::string_view K_STARKX_POOL = "starkx_pool";
inline constexpr i128 ACTIVATION_HEIGHT = 100;

// Writes the unconfigured record administered by `admin`; a non-object state is left alone.
void init_pool_x(Json& state, std::string_view admin);
// At height 100, creates the record for the chain's origin address unless it exists.
Result<void> maybe_activate(Json& state, const Json& chain, i128 height);
std::string pool_x_address();
std::array<uint8_t, 20> pool_evm_address();
// Root of the sync statement's empty commitment tree, as a word text.
const std::string& empty_tree_root();

// A 32-byte big-endian statement word.
using Word = std::array<uint8_t, 32>;
// "0x" and 64 hex digits (an optional lowercase "0x" prefix, digits of either case).
Result<Word> parse_word(const Json& value);
// "0x" and 64 lowercase hex digits.
std::string word_hex(const Word& word);
// The value of a word whose first 24 bytes are zero; nothing for any other word.
std::optional<uint64_t> word_to_u64(const Word& word);
// The statement field's prime 2^251 + 17·2^192 + 1.
Word cairo_prime();
Result<std::array<uint8_t, 20>> parse_evm_address(const Json& value);
i128 balance_of(const Json& state, std::string_view address);
void set_balance(Json& state, std::string_view address, i128 amount);
// A copy of whatever value `starkx_pool` holds.
Result<Json> pool(const Json& state);
// The record object for change in place.
Result<Json*> pool_mut(Json& state);
// A copy of a list member of an object; an empty list for anything else.
json::List pool_list(const Json& value, std::string_view member);
bool list_contains(const json::List& list, const Word& word);

}  // namespace kelvarin_core::starkx
