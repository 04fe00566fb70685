/*
 * Decodes BLS12-381 points from bytes and supplies the two group generators. Both decoders take
 * the same path: test the length, split off the flag bits, settle infinity, read field elements,
 * then check the curve and the prime-order subgroup. They differ in y, which G1 recovers by a
 * square root and G2 reads from the input. Both write the point before their last check, so a
 * caller may use it only when the returned string is empty.
 */
#include "bls12_381.hpp"

#include <algorithm>
#include <vector>

#include "kelvarin_core/hex.hpp"

namespace kelvarin_evm::curves::detail::bls {
namespace {

// The modulus has 381 bits, which leaves the top three bits of a 48-byte big-endian coordinate
// free for flags. A first byte of 0x97 splits into flags 0x80 and coordinate bits 0x17.
constexpr std::uint8_t FLAG_COMPRESSED = 0x80, FLAG_INFINITY = 0x40, FLAG_SIGN = 0x20, FLAG_MASK = 0xe0;

const F& b1() {
    static const F b = F::from_u64(4);
    return b;
}
const E2& b2() {  // the twist y^2 = x^3 + 4(1+u)
    static const E2 b{F::from_u64(4), F::from_u64(4)};
    return b;
}

// The encoding with the three flag bits of its first byte cleared.
std::vector<std::uint8_t> without_flags(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    out[0] &= static_cast<std::uint8_t>(~FLAG_MASK);
    return out;
}

// The point at infinity is its flag alone: no sign, no coordinate bits.
std::string infinity_error(std::uint8_t flags, std::span<const std::uint8_t> rest) {
    const bool clean = (flags & FLAG_SIGN) == 0 && std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; });
    return clean ? std::string() : "invalid point at infinity encoding";
}

// A constant coordinate written in hex in this file.
F constant(std::string_view hex) {
    // Neither result is tested, so the text must be valid hex for a value below the modulus.
    const auto bytes = kelvarin_core::hex::decode(hex);
    return *F::from_be(*bytes);
}

}  // namespace

const G1& g1_generator() {
    static const G1 g{constant("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"),
                      constant("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1"),
                      false};
    return g;
}

const G2& g2_generator() {
    static const G2 g{
        {constant("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"),
         constant("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e")},
        {constant("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801"),
         constant("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be")},
        false};
    return g;
}

std::string decode_g1(std::span<const std::uint8_t> bytes, G1& out) {
    if (bytes.size() != 48) return "G1 point must be 48 bytes";
    const std::uint8_t flags = bytes[0] & FLAG_MASK;
    if ((flags & FLAG_COMPRESSED) == 0) return "G1 point not compressed";
    const auto x_bytes = without_flags(bytes);
    if (flags & FLAG_INFINITY) {
        out = {};
        return infinity_error(flags, x_bytes);
    }
    const auto x = F::from_be(x_bytes);
    if (!x) return "coordinate not below field modulus";
    const F rhs = x->square() * *x + b1();
    // p = 3 mod 4, so a square root, when one exists, is rhs^((p+1)/4).
    static constexpr std::array<std::uint64_t, 6> SQRT_EXP{0xee7fbfffffffeaabULL, 0x07aaffffac54ffffULL,
                                                           0xd9cc34a83dac3d89ULL, 0xd91dd2e13ce144afULL,
                                                           0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
    F y = rhs.pow(SQRT_EXP);
    // pow yields a value for a non-square too, so squaring it back tells whether x belongs to a
    // point.
    if (y.square() != rhs) return "point not on curve";
    // A nonzero y and its negative lie in different halves of the field, since p is odd; the sign
    // flag asks for the upper one.
    if (y.is_upper_half() != ((flags & FLAG_SIGN) != 0)) y = -y;
    out = {*x, y, false};
    // The curve has more points than its prime-order group, and only those of that group give
    // infinity when multiplied by ORDER.
    if (!Jacobian<F>::from(out).mul(ORDER).is_inf()) return "point not in subgroup";
    return {};
}

std::string decode_g2(std::span<const std::uint8_t> bytes, G2& out) {
    if (bytes.size() != 192) return "G2 point must be 192 bytes";
    const std::uint8_t flags = bytes[0] & FLAG_MASK;
    if (flags & FLAG_COMPRESSED) return "G2 point not uncompressed";
    const auto raw = without_flags(bytes);
    if (flags & FLAG_INFINITY) {
        out = {};
        return infinity_error(flags, raw);
    }
    if (flags & FLAG_SIGN) return "sign flag set on an uncompressed point";
    F c[4];
    for (int i = 0; i < 4; ++i) {
        const auto v = F::from_be(std::span(raw).subspan(48 * i, 48));
        if (!v) return "coordinate not below field modulus";
        c[i] = *v;
    }
    // The bytes hold the imaginary part first, at offsets 0 and 96, while E2 takes the real part
    // first.
    out = {{c[1], c[0]}, {c[3], c[2]}, false};
    if (!out.on_curve(b2())) return "point not on curve";
    if (!Jacobian<E2>::from(out).mul(ORDER).is_inf()) return "point not in subgroup";
    return {};
}

}  // namespace kelvarin_evm::curves::detail::bls
