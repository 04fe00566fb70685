#include "batch_executor.hpp"

#include "kelvarin_exec/engine.hpp"

namespace kelvarin_node::exec {

namespace {

// The schedule route's executor settings.
constexpr size_t SHARDS = 4;
constexpr size_t WORKERS = 4;

}  // namespace

// The parallel block executor gives exactly the result of applying the batch in order; its
// execution report is not needed here.
kelvarin_core::Result<void> execute_batch(kelvarin_core::json::Json& state, const kelvarin_core::json::List& txs,
                                          kelvarin_core::json::i128 height, std::string_view genesis_hash) {
    auto r = kelvarin_exec::engine::execute_block(state, txs, height, genesis_hash, SHARDS, WORKERS);
    if (!r) return std::unexpected(r.error());
    state = std::move(r->state);
    return {};
}

bool in_order_pays(const kelvarin_core::json::List& txs) { return kelvarin_exec::engine::in_order_pays(txs); }

}  // namespace kelvarin_node::exec
