#pragma once
// Four SHAKE instances side by side, for the samplers of ML-DSA that expand many short seeds.
// With AVX2 the four Keccak-f[1600] states are permuted together (one 64-bit lane of each in a
// 256-bit register); without, each state goes through the scalar permutation. Both give the
// bytes of four separate keccak::Shake objects.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvarin_core::keccak {

// Four interleaved states: lane i of instance j is s[i][j].
struct alignas(32) StateX4 {
    uint64_t s[25][4];
};

// Permutes the first `active` instances (all four on the AVX2 path, where that costs nothing
// more).
void keccak_f1600_x4(StateX4& st, int active = 4);
bool keccak_x4_avx2_available();
bool keccak_x4_avx2_enabled();
// For tests and benchmarks: false forces the scalar permutations.
void enable_keccak_x4_avx2(bool on);

// SHA3-256 of four messages at once, message j being heads[j] followed by tails[j] (either may
// be empty); the lengths may differ. Only the first `active` are computed.
using Sha3Parts = std::array<std::span<const uint8_t>, 4>;
void sha3_256_x4(const Sha3Parts& heads, const Sha3Parts& tails, std::array<std::array<uint8_t, 32>, 4>& out,
                 int active = 4);

class ShakeX4 {
public:
    // Instance j absorbs len bytes from in[j] (len below the rate) with the padding of domain
    // (0x1F for SHAKE). Instances at or above `active` are left out where that saves work; their
    // output is unspecified.
    ShakeX4(size_t rate, const std::array<const uint8_t*, 4>& in, size_t len, int active = 4, uint8_t domain = 0x1F);
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;
    ~ShakeX4();

    // Writes the next `blocks` * rate bytes of instance j's output to out[j] (skipping nullptr).
    void squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks);

private:
    StateX4 st_{};
    size_t rate_;
    int active_;
};

}  // namespace kelvarin_core::keccak
