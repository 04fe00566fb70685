// alt_bn128 precompiles: ECADD (0x06), ECMUL (0x07) and ECPAIRING (0x08), with the gas of the
// Istanbul repricing that Cancun keeps.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "curve.hpp"
#include "field.hpp"
#include "kelvarin_evm/curves.hpp"

namespace kelvarin_evm::curves {
namespace {

using namespace detail;

// Limbs run from least to most significant. INV, R2 and ONE are Montgomery constants that follow
// from MOD (-MOD^-1 mod 2^64, 2^512 mod MOD and 2^256 mod MOD), so the four must change together.
struct FqParams {
    static constexpr std::size_t N = 4;
    static constexpr std::array<std::uint64_t, N> MOD{0x3c208c16d87cfd47ULL, 0x97816a916871ca8dULL,
                                                      0xb85045b68181585dULL, 0x30644e72e131a029ULL};
    static constexpr std::uint64_t INV = 0x87d20782e4866389ULL;
    static constexpr std::array<std::uint64_t, N> R2{0xf32cfc5b538afa89ULL, 0xb5e71911d44501fbULL,
                                                     0x47ab1eff0a417ff6ULL, 0x06d89f71cab8351fULL};
    static constexpr std::array<std::uint64_t, N> ONE{0xd35d438dc58f0d9dULL, 0x0a78eb28f5c70b3dULL,
                                                      0x666ea36f7879462cULL, 0x0e0a77c19a07df2fULL};
};

struct Bn254 {
    using F = Fp<FqParams>;
    static constexpr std::uint64_t XI0 = 9;
    static constexpr std::array<std::uint64_t, 4> P_MINUS_1_OVER_6{0x34b017592414d4e1ULL, 0xee9591c2e6bda1c2ULL,
                                                                   0xf40d60f3c0403964ULL, 0x0810b7bdd032f006ULL};
    // Here b2() divides the curve constant 3 by 9+u; BLS12-381 multiplies its 4 by 1+u instead and
    // sets this to true.
    static constexpr bool M_TWIST = false;
    // 6x+2 for the curve parameter x = 4965661367192848881.
    static constexpr std::array<std::uint64_t, 2> LOOP{0x9d797039be763ba8ULL, 0x1ULL};
    static constexpr bool LOOP_NEGATIVE = false;
    static constexpr bool BN_TAIL = true;
    static constexpr std::array<std::uint64_t, 1> X_ABS{4965661367192848881ULL};
    static constexpr bool X_NEGATIVE = false;
};

using F = Bn254::F;
using E2 = Fp2<Bn254>;
using G1 = Affine<F>;
using G2 = Affine<E2>;

// The order of G1 and G2.
constexpr std::array<std::uint64_t, 4> ORDER{0x43e1f593f0000001ULL, 0x2833e84879b97091ULL, 0xb85045b68181585dULL,
                                             0x30644e72e131a029ULL};

// Addition and multiplication cost a flat amount. Pairing adds 34000 for each 192-byte pair to its
// base: two pairs cost 45000 + 2 * 34000 = 113000.
constexpr std::uint64_t GAS_ADD = 150, GAS_MUL = 6000, GAS_PAIRING_BASE = 45000, GAS_PAIRING_PAIR = 34000;
constexpr std::size_t PAIR_SIZE = 192;

const F& b1() {
    static const F b = F::from_u64(3);
    return b;
}
const E2& b2() {  // the twist y^2 = x^3 + 3/(9+u)
    // This needs a field inversion, so the static keeps the result after the first call.
    static const E2 b = E2{F::from_u64(3), F::zero()} * E2{F::from_u64(9), F::one()}.inverse();
    return b;
}

// Keeps the gas next to the error, so the caller still learns the cost of a refused input.
PrecompileResult fail(std::uint64_t gas, std::string error) {
    PrecompileResult r;
    r.gas = gas;
    r.error = std::move(error);
    return r;
}

// The input as a fixed-size window: bytes past its end read as zero.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> in, std::size_t size) {
    // A longer input is cut at size, and a shorter one keeps the zeros: 64 bytes given to
    // bn254_add leave the second point all zero, which read_g1 takes as infinity.
    std::vector<std::uint8_t> out(size, 0);
    std::copy_n(in.begin(), std::min(size, in.size()), out.begin());
    return out;
}

// Empty on success, else why the bytes are no field element / point.
std::string read_fq(std::span<const std::uint8_t> b, F& out) {
    auto v = F::from_be(b.first(32));
    if (!v) return "coordinate not below field modulus";
    out = *v;
    return {};
}

std::string read_g1(std::span<const std::uint8_t> b, G1& out) {
    F x, y;
    if (auto e = read_fq(b.subspan(0, 32), x); !e.empty()) return e;
    if (auto e = read_fq(b.subspan(32, 32), y); !e.empty()) return e;
    // (0, 0) does not satisfy y^2 = x^3 + 3, as 0 is not 3, so that encoding is free to stand for
    // infinity.
    out = x.is_zero() && y.is_zero() ? G1{} : G1{x, y, false};
    // No subgroup check follows because the curve over the base field has exactly ORDER points, a
    // prime number.
    if (!out.on_curve(b1())) return "point not on curve";
    return {};
}

// G2 coordinates come imaginary part first: x_im, x_re, y_im, y_re.
std::string read_g2(std::span<const std::uint8_t> b, G2& out) {
    F c[4];
    for (int i = 0; i < 4; ++i)
        if (auto e = read_fq(b.subspan(32 * i, 32), c[i]); !e.empty()) return e;
    const E2 x{c[1], c[0]}, y{c[3], c[2]};
    out = x.is_zero() && y.is_zero() ? G2{} : G2{x, y, false};
    if (!out.on_curve(b2())) return "point not on curve";
    // Unlike G1, the twist also holds points outside the group of order ORDER, so the curve
    // equation alone is not enough.
    if (!Jacobian<E2>::from(out).mul(ORDER).is_inf()) return "point not in subgroup";
    return {};
}

PrecompileResult g1_output(std::uint64_t gas, const Jacobian<F>& p) {
    PrecompileResult r;
    r.ok = true;
    r.gas = gas;
    // The buffer starts as zeros, so infinity comes out as 64 zero bytes, the same form read_g1
    // reads as infinity.
    r.output.assign(64, 0);
    const G1 a = p.affine();
    if (!a.inf) {
        a.x.to_be(std::span(r.output).first(32));
        a.y.to_be(std::span(r.output).subspan(32, 32));
    }
    return r;
}

}  // namespace

PrecompileResult bn254_add(std::span<const std::uint8_t> input) {
    const auto in = padded(input, 128);
    G1 p, q;
    if (auto e = read_g1(std::span(in).first(64), p); !e.empty()) return fail(GAS_ADD, e);
    if (auto e = read_g1(std::span(in).subspan(64, 64), q); !e.empty()) return fail(GAS_ADD, e);
    return g1_output(GAS_ADD, Jacobian<F>::from(p).add(Jacobian<F>::from(q)));
}

PrecompileResult bn254_mul(std::span<const std::uint8_t> input) {
    const auto in = padded(input, 96);
    G1 p;
    if (auto e = read_g1(std::span(in).first(64), p); !e.empty()) return fail(GAS_MUL, e);
    // The scalar is any 256-bit number; it is not reduced first, which gives the same point.
    const auto k = limbs_from_be<4>(std::span(in).subspan(64, 32));
    return g1_output(GAS_MUL, Jacobian<F>::from(p).mul(k));
}

PrecompileResult bn254_pairing(std::span<const std::uint8_t> input) {
    // The division rounds down before the length is tested, so a refused input still reports gas
    // for its whole pairs: 200 bytes give 45000 + 34000 = 79000.
    const std::uint64_t gas = GAS_PAIRING_BASE + GAS_PAIRING_PAIR * (input.size() / PAIR_SIZE);
    if (input.size() % PAIR_SIZE != 0) return fail(gas, "input length not a multiple of 192");
    std::vector<std::pair<G1, G2>> pairs(input.size() / PAIR_SIZE);
    // Both points of a pair must decode before the pairing runs, and the first bad one ends the
    // call. Empty input has no pairs and skips this loop.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto chunk = input.subspan(i * PAIR_SIZE, PAIR_SIZE);
        if (auto e = read_g1(chunk.first(64), pairs[i].first); !e.empty()) return fail(gas, e);
        if (auto e = read_g2(chunk.subspan(64, 128), pairs[i].second); !e.empty()) return fail(gas, e);
    }
    PrecompileResult r;
    r.ok = true;
    r.gas = gas;
    r.output.assign(32, 0);
    // The result is a 32-byte big-endian 1 or 0; a pairing check that does not hold is a
    // successful call with output 0, not an error.
    r.output[31] = Pairing<Bn254>::check(pairs) ? 1 : 0;
    return r;
}

}  // namespace kelvarin_evm::curves
