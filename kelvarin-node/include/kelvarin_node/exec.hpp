#pragma once
// Execution routing: the one place where the node turns a batch into a proposal, commits a
// certified block and replays a chain, on the parallel executor or the serial path.
#include <atomic>
#include <cstdint>
#include <utility>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_node::exec {

using kelvarin_core::Result;
using kelvarin_core::json::i128;
using kelvarin_core::json::Json;

inline constexpr const char* ENV_NODE_EXEC = "ZAVELO_NODE_EXEC";
inline constexpr const char* ENV_NODE_EXEC_VALIDATE = "ZAVELO_NODE_EXEC_VALIDATE";

enum class ExecRoute { Schedule, Sequential };

// Number of schedule/sequential disagreements seen in validation mode.
extern std::atomic<uint64_t> VALIDATE_DIVERGENCES;

Result<ExecRoute> route();
bool validate_enabled();

// (block, post-state) of a batch on top of the chain; the chain is not changed.
Result<std::pair<Json, Json>> proposal(const Json& chain, const Json& transactions);
Result<std::pair<Json, Json>> proposal_with(const Json& chain, bool sequential, bool validate,
                                            const Json& transactions);
// Checks a certified block and, only when every check holds, appends it and replaces the state.
// With `previous_state`, the replaced state is moved there instead of being dropped, so that a
// caller committing in place can undo the block without having copied anything beforehand.
Result<void> commit(Json& chain, const Json& block, Json* previous_state = nullptr);
Result<void> commit_with(Json& chain, bool sequential, bool validate, const Json& block,
                         Json* previous_state = nullptr);
// Undoes the last commit: drops the blocks from `height` on and puts `previous_state` back.
void uncommit(Json& chain, size_t height, Json previous_state);
// What a retired block keeps: its hash, height and state root. Proposals, commits and contract
// block-hash lookups read no more of any block below the tip, so a chain whose older blocks are
// retired (and kept elsewhere, in a store) still grows and executes exactly as the whole one.
Json retired_block(const Json& block);
bool is_retired(const Json& block);
// Retires every block but the last `keep`; walks back only over blocks not yet retired.
void retire_blocks(Json& chain, size_t keep);
// Replays the chain from a rebuilt genesis and compares the final state.
Result<void> verify_chain(const Json& chain);

// Empties every proposal memo of this process (both routes'), for benchmarks and tests in which
// one process stands for several.
void forget_proposals();

}  // namespace kelvarin_node::exec
