#pragma once
// Lookup and insertion of the process-wide proposal memo.
#include <optional>

#include "kelvarin_core/proposal.hpp"

namespace kelvarin_core::core {

// proposal_owned for a commit: it finds a remembered proposal but remembers none itself, since
// the chain moves past the pre-state it would be keyed by (the copies of the pre- and post-state
// cost more than the commit's other work on a large state).
Result<ProposalResult> proposal_for_commit(const Json& chain, json::List txs);

// How many recent header digests are remembered.
inline constexpr size_t HEADER_MEMO_BLOCKS = 64;
// Hashes the header of `block` as given (its transactions and other members) and remembers the
// digest the way a proposal with the same members finds it, so that a commit of the block does
// not hash its transactions again. Blocks of the wrong shape are skipped: their commit fails or
// hashes on its own.
void remember_block_header(const Json& block);

}  // namespace kelvarin_core::core
