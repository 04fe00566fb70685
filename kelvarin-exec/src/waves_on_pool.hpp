#pragma once
// The wave engine on threads its caller owns, so that the segments of one block share them.
#include <optional>
#include <vector>

#include "kelvarin_exec/waves.hpp"
#include "worker_pool.hpp"

namespace kelvarin_exec::waves {

// execute_block_parallel (no sets known) or execute_block_parallel_with (sets analysed against
// `state`), with the waves' threads taken from `pool`. `copy`, when given, is an equal copy of
// `state` made ahead (off the calling thread); it becomes the working state instead of a new copy.
std::expected<ParallelOutcome, WaveError> execute_block_parallel_on(WorkerPool& pool, const Json& state,
                                                                    std::span<const Json> txs,
                                                                    std::optional<std::vector<analyze::AccessSet>> known,
                                                                    i128 height, std::string_view genesis_hash,
                                                                    size_t workers, std::optional<Json> copy = std::nullopt);

}  // namespace kelvarin_exec::waves
