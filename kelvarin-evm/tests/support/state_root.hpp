#pragma once
// Ethereum's commitments to a world state and to a transaction's logs, as its public state tests
// state them: the root of the secure Merkle Patricia trie (keys hashed with keccak-256) over the
// accounts, each carrying the root of its own storage trie, and keccak-256 of the logs' RLP list.
#include <map>
#include <vector>

#include "kelvarin_evm/exec.hpp"
#include "support/evm_fixture.hpp"

namespace evm_test {

using World = std::map<kelvarin_evm::Address, MemAccount>;

// The root of the secure trie over key/value pairs (keys are hashed here, values are the leaf bytes).
kelvarin_evm::Hash secure_trie_root(const std::vector<std::pair<kelvarin_evm::Bytes, kelvarin_evm::Bytes>>& items);
kelvarin_evm::Hash state_root(const World& world);
kelvarin_evm::Hash logs_hash(const std::vector<kelvarin_evm::LogEntry>& logs);

}  // namespace evm_test
