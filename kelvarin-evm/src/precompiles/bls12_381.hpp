#pragma once
// BLS12-381 as the KZG point evaluation needs it: G1 and G2 points in their standard
// (ZCash) encodings, checked to be on the curve and in the prime-order subgroup.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "curve.hpp"
#include "field.hpp"

namespace kelvarin_evm::curves::detail::bls {

struct FqParams {
    static constexpr std::size_t N = 6;
    static constexpr std::array<std::uint64_t, N> MOD{0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL,
                                                      0x6730d2a0f6b0f624ULL, 0x64774b84f38512bfULL,
                                                      0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
    static constexpr std::uint64_t INV = 0x89f3fffcfffcfffdULL;
    static constexpr std::array<std::uint64_t, N> R2{0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL,
                                                     0x8de5476c4c95b6d5ULL, 0x67eb88a9939d83c0ULL,
                                                     0x9a793e85b519952dULL, 0x11988fe592cae3aaULL};
    static constexpr std::array<std::uint64_t, N> ONE{0x760900000002fffdULL, 0xebf4000bc40c0002ULL,
                                                      0x5f48985753c758baULL, 0x77ce585370525745ULL,
                                                      0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL};
};

struct Curve {
    using F = Fp<FqParams>;
    static constexpr std::uint64_t XI0 = 1;
    static constexpr std::array<std::uint64_t, 6> P_MINUS_1_OVER_6{0x49aa7ffffffff1c7ULL, 0x051caaaa72e35555ULL,
                                                                   0xe688231ad3c82906ULL, 0xe613e1eb7deb831fULL,
                                                                   0x0c849bf3b5e1f223ULL, 0x045582fc5eeaa66fULL};
    static constexpr bool M_TWIST = true;
    // |x| for the curve parameter x = -0xd201000000010000.
    static constexpr std::array<std::uint64_t, 1> LOOP{0xd201000000010000ULL};
    static constexpr bool LOOP_NEGATIVE = true;
    static constexpr bool BN_TAIL = false;
    static constexpr std::array<std::uint64_t, 1> X_ABS{0xd201000000010000ULL};
    static constexpr bool X_NEGATIVE = true;
};

using F = Curve::F;
using E2 = Fp2<Curve>;
using G1 = Affine<F>;
using G2 = Affine<E2>;
using Pair = Pairing<Curve>;

// r, the order of G1 and G2 (BLS_MODULUS).
inline constexpr std::array<std::uint64_t, 4> ORDER{0xffffffff00000001ULL, 0x53bda402fffe5bfeULL,
                                                    0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};

const G1& g1_generator();
const G2& g2_generator();

// A 48-byte compressed G1 point into `out`; empty on success, else why it is refused.
std::string decode_g1(std::span<const std::uint8_t> bytes, G1& out);
// A 192-byte uncompressed G2 point (x.c1, x.c0, y.c1, y.c0 with the flag bits in the first
// byte) into `out`; empty on success, else why it is refused.
std::string decode_g2(std::span<const std::uint8_t> bytes, G2& out);

}  // namespace kelvarin_evm::curves::detail::bls
