#pragma once
// Domain-tagged binary Merkle trees over canonical JSON, and the state partition roots.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/json.hpp"

namespace kelvarin_core::merkle {

using Digest = std::array<uint8_t, 32>;

// Each tag ends with one zero byte, which is part of the hashed input.
inline constexpr std::string_view LEAF_TAG{"KELVARIN-MERKLE/LEAF/V1\0", 24};
inline constexpr std::string_view NODE_TAG{"KELVARIN-MERKLE/NODE/V1\0", 24};
inline constexpr std::string_view EMPTY_TAG{"KELVARIN-MERKLE/EMPTY/V1\0", 25};
inline constexpr size_t MAX_ITEMS = 100000;
inline constexpr std::string_view INVALID_INPUTS = "invalid Merkle inputs";

Digest leaf_hash(const json::Json& value);
Digest leaf_hash_canonical(std::string_view canonical_text);
// leaf_hash_canonical of each text into out (as many as texts), four at a time through the
// four-way Keccak.
void leaf_hashes_canonical(std::span<const std::string_view> texts, std::span<Digest> out);
std::string merkle_root_from_leaves(std::vector<Digest> leaves);
Result<std::string> merkle_root(const std::vector<json::Json>& items);
Result<std::string> merkle_root_canonical(const std::vector<std::string_view>& items);
// The root of the empty list.
const std::string& empty_root();

// One Merkle root per partition of the state's accounts (4 partitions at every caller).
Result<std::vector<std::string>> partition_roots(const json::Json& state, size_t n);
// Runs task(0) .. task(count - 1), in any order or concurrently, and returns when all are done.
using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& task)>;
// The same roots, with the account leaves computed in chunks through `run` (called once for an
// object state, possibly with no tasks).
Result<std::vector<std::string>> partition_roots(const json::Json& state, size_t n, const ParallelFor& run);
std::vector<std::string> collect_keys(const json::Json& value, std::initializer_list<std::string_view> members);
json::Json get_int(const json::Json& value, std::string_view member, std::string_view key);
json::Json get_opt(const json::Json& value, std::string_view member, std::string_view key);
json::Json get_or_empty_list(const json::Json& value, std::string_view member, std::string_view key);

}  // namespace kelvarin_core::merkle
