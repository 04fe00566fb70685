#pragma once
// The engine behind the schedule route: executes a batch on a state in place.
#include <string_view>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_node::exec {

kelvarin_core::Result<void> execute_batch(kelvarin_core::json::Json& state, const kelvarin_core::json::List& txs,
                                          kelvarin_core::json::i128 height, std::string_view genesis_hash);

// True when the executor finds in-order execution of the batch cheaper than its own.
bool in_order_pays(const kelvarin_core::json::List& txs);

}  // namespace kelvarin_node::exec
