#pragma once
// The third shielded pool's record and its activation at height 100.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/evm_contract.hpp"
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

// ---- statements checked by the EVM verifier and registry contracts ----

using Bytes = std::vector<uint8_t>;
using Words = std::vector<Word>;
using EvmAddress = std::array<uint8_t, 20>;

inline constexpr size_t SYNC_IMAGE_WORDS = 6143;
inline constexpr size_t SYNC_OUTPUTS = 16;
inline constexpr size_t TRANSFER_IMAGE_WORDS = 5148;
inline constexpr size_t TRANSFER_OUTPUTS = 6;
inline constexpr uint64_t STATEMENT_CALL_GAS = 16777216;

// Keccak-256 of the program images the sync and transfer statements must carry.
const Word& sync_program_hash();
const Word& transfer_program_hash();

// The memory pairs [address, word] flattened to address word, value word, ...
Result<Words> parse_pairs(const Json& value);
// The local checks of a statement: page, program image and hash; gives its `n` outputs.
Result<Words> extract_outputs(const Words& public_input, const Words& pair_words, const Word& program_hash,
                              size_t image_words, size_t n);
// ABI encodings of the registry and verifier calls.
Bytes enc_array(const Words& words);
Bytes enc_call_register(const Words& pair_words, const Word& z, const Word& alpha, const Word& prime);
Bytes enc_call_3arrays(const Words& first, const Words& second, const Words& third);

struct Verified {
    Words outputs;
    uint64_t register_gas = 0;
    uint64_t verify_gas = 0;
};
// Checks a statement policy locally, registers its memory page (kept in `state`) and has the
// verifier contract check the proof.
Result<Verified> verify_statement(Json& state, const evm_contract::EvmBlockCtx& ctx, const EvmAddress& verifier,
                                  const EvmAddress& registry, const Word& program_hash, size_t image_words, size_t n,
                                  const Json& policy);

// ---- transactions and statement outputs ----

// The five starkx kinds; `ctx` is the block's EVM context, or null outside a block.
Result<void> apply_starkx(Json& state, const Json& tx, i128 height, evm_contract::EvmBlockCtx* ctx);
Result<void> apply_sync(Json& state, const Json& policy, const Words& outputs);
Result<void> apply_transfer(Json& state, const Words& outputs);
Result<void> apply_withdraw(Json& state, const Words& outputs);

}  // namespace kelvarin_core::starkx
