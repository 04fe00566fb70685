#pragma once
// Rescue-Prime over the Goldilocks field (width 12, rate 8, 7 rounds): the shielded pools' hash.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::rescue {

inline constexpr uint64_t P = 0xFFFFFFFF00000001ULL;
inline constexpr size_t WIDTH = 12;
inline constexpr size_t RATE = 8;
inline constexpr size_t CAPACITY = 4;
inline constexpr size_t ROUNDS = 7;

using State = std::array<uint64_t, WIDTH>;
using Digest = std::array<uint64_t, 4>;

State apply_permutation(State state);
// The round constants added after the first and the second half of each round, and the first
// row of the circulant MDS matrix; the pool statement's constraints are built from them.
const std::array<State, ROUNDS>& ark1();
const std::array<State, ROUNDS>& ark2();
const State& mds_first_row();
State mds(const State& state);
Digest hash_elements(std::span<const uint64_t> values);
Digest hash_pair(const Digest& left, const Digest& right);
// 64 lowercase hex digits, 16 per element.
std::string digest_hex(const Digest& d);
Result<Digest> digest_from_hex(std::string_view text);
// Z[0] .. Z[depth], Z[i] the root of an empty subtree of height i.
std::vector<Digest> zero_roots(size_t depth);

}  // namespace kelvarin_core::rescue
