#pragma once
// Pieces shared by the shielded pool records of the first two designs.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"
#include "kelvarin_core/rescue.hpp"

namespace kelvarin_core::stark {

// The tree members (depth, frontier, leaf_count, leaves, nullifiers, root, root_window, roots,
// total_in, total_out) of an empty pool of the given depth.
json::Json empty_tree_record(json::i128 depth, json::i128 root_window);
// Adds a zero balance for a pool address unless `balances` already holds one.
void open_pool_balance(json::Json& state, const std::string& address);

// Texts of the entry checks, which the two pools share but word differently.
struct EntryTexts {
    std::string_view pool_member;
    std::string_view no_registry;
    std::string_view not_initialized;
    std::string_view bad_envelope;
    std::string_view bad_amount;
    std::string_view no_fee_balance;
};

// What the entry checks hand to the pool operation.
struct Entry {
    std::string sender;
    std::string kind;
    json::i128 amount = 0;
    json::i128 balance = 0;
    json::Json policy;
};

// Registry, pool presence, self-recipient and policy object, amount range and fee balance.
Result<Entry> check_entry(const json::Json& state, const json::Json& tx, const EntryTexts& texts);
// Charges the one-unit stark fee into fee_pool and records the nonce, on the work copy.
void charge_fee_and_nonce(json::Json& work, const json::Json& tx, std::string_view sender);
// True when the text equals one of the list's text entries.
bool list_has_text(const json::Json* list, std::string_view text);
// Appends a text to a member when that member is a list.
void append_text(json::Json& record, std::string_view member, std::string text);
// 2^depth <= leaf_count + room: the tree cannot take `room` more leaves.
bool tree_lacks_room(const json::Json& record, json::i128 room);
// fee_pool and balances stay within a signed 64-bit value.
inline constexpr json::i128 MAX_I64 = 9223372036854775807;
inline constexpr json::i128 NOTE_LIMIT = json::i128(1) << 32;

}  // namespace kelvarin_core::stark
