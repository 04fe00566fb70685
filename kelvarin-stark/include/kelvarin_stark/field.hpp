#pragma once
// Goldilocks field arithmetic (p = 2^64 - 2^32 + 1) and its quadratic extension F[u]/(u^2 - 7),
// the fields in which proofs of the pool statement are built and checked.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvarin_stark::field {

inline constexpr uint64_t P = 0xFFFFFFFF00000001ULL;
// 2^64 mod p.
inline constexpr uint64_t EPSILON = 0xFFFFFFFFULL;
// A generator of the multiplicative group; also the offset of the evaluation cosets.
inline constexpr uint64_t GENERATOR = 7;
inline constexpr uint32_t TWO_ADICITY = 32;

struct Felt {
    uint64_t v = 0;  // always below p

    constexpr Felt() = default;
    constexpr explicit Felt(uint64_t x) : v(x >= P ? x - P : x) {}
    static constexpr Felt zero() { return Felt(); }
    static constexpr Felt one() { return Felt(1); }
    constexpr bool operator==(const Felt&) const = default;
};

constexpr uint64_t reduce128(unsigned __int128 x) {
    uint64_t lo = uint64_t(x);
    uint64_t hi = uint64_t(x >> 64);
    uint64_t hi_hi = hi >> 32;
    uint64_t hi_lo = hi & EPSILON;
    // 2^96 = -1 and 2^64 = EPSILON modulo p.
    uint64_t t0 = lo - hi_hi;
    if (lo < hi_hi) t0 -= EPSILON;
    uint64_t t1 = hi_lo * EPSILON;
    uint64_t t2 = t0 + t1;
    if (t2 < t1) t2 += EPSILON;
    return t2 >= P ? t2 - P : t2;
}

constexpr Felt operator+(Felt a, Felt b) {
    uint64_t s = a.v + b.v;
    bool carry = s < a.v;
    Felt r;
    // A carry means the true sum is s + 2^64 = s + EPSILON (mod p), and s is then below EPSILON.
    if (carry) r.v = s + EPSILON;
    else r.v = s >= P ? s - P : s;
    return r;
}
constexpr Felt operator-(Felt a, Felt b) {
    Felt r;
    r.v = a.v >= b.v ? a.v - b.v : a.v + (P - b.v);
    return r;
}
constexpr Felt operator-(Felt a) { return Felt() - a; }
constexpr Felt operator*(Felt a, Felt b) {
    Felt r;
    r.v = reduce128((unsigned __int128)a.v * b.v);
    return r;
}
constexpr Felt& operator+=(Felt& a, Felt b) { return a = a + b; }
constexpr Felt& operator-=(Felt& a, Felt b) { return a = a - b; }
constexpr Felt& operator*=(Felt& a, Felt b) { return a = a * b; }

// Square-and-multiply in either field.
template <class F>
constexpr F pow(F base, uint64_t e) {
    F r = F::one();
    while (e) {
        if (e & 1) r *= base;
        base *= base;
        e >>= 1;
    }
    return r;
}
constexpr Felt inv(Felt a) { return pow(a, P - 2); }

// An element of order 2^log_n.
inline Felt root_of_unity(uint32_t log_n) { return pow(Felt(GENERATOR), (P - 1) >> log_n); }

// a + b·u with u^2 = 7 (7 is not a square modulo p).
struct Ext2 {
    Felt a, b;

    constexpr Ext2() = default;
    constexpr Ext2(Felt x) : a(x) {}
    constexpr Ext2(Felt x, Felt y) : a(x), b(y) {}
    static constexpr Ext2 zero() { return Ext2(); }
    static constexpr Ext2 one() { return Ext2(Felt::one()); }
    constexpr bool operator==(const Ext2&) const = default;
};

constexpr Ext2 operator+(Ext2 x, Ext2 y) { return {x.a + y.a, x.b + y.b}; }
constexpr Ext2 operator-(Ext2 x, Ext2 y) { return {x.a - y.a, x.b - y.b}; }
constexpr Ext2 operator-(Ext2 x) { return {-x.a, -x.b}; }
constexpr Ext2 operator*(Ext2 x, Ext2 y) {
    return {x.a * y.a + Felt(GENERATOR) * x.b * y.b, x.a * y.b + x.b * y.a};
}
constexpr Ext2 operator*(Ext2 x, Felt y) { return {x.a * y, x.b * y}; }
constexpr Ext2 operator*(Felt y, Ext2 x) { return {x.a * y, x.b * y}; }
constexpr Ext2& operator+=(Ext2& x, Ext2 y) { return x = x + y; }
constexpr Ext2& operator-=(Ext2& x, Ext2 y) { return x = x - y; }
constexpr Ext2& operator*=(Ext2& x, Ext2 y) { return x = x * y; }

// (a + bu)^-1 = (a - bu) / (a^2 - 7 b^2).
constexpr Ext2 inv(Ext2 x) {
    Felt norm = x.a * x.a - Felt(GENERATOR) * x.b * x.b;
    Felt n = inv(norm);
    return {x.a * n, -(x.b * n)};
}

// In-place radix-2 transforms over a power-of-two length; `ntt` turns coefficients into values
// at offset·w^i, `intt` the reverse.
void ntt(std::span<Felt> values, Felt offset = Felt::one());
void intt(std::span<Felt> values, Felt offset = Felt::one());
// Evaluates a polynomial given by its coefficients at one point.
template <class F>
F horner(std::span<const Felt> coeffs, F x) {
    F acc{};
    for (size_t i = coeffs.size(); i-- > 0;) acc = acc * x + F(coeffs[i]);
    return acc;
}
Ext2 horner_ext(std::span<const Ext2> coeffs, Ext2 x);
// Inverts every element at once (none may be zero).
void batch_inverse(std::span<Felt> values);
void batch_inverse(std::span<Ext2> values);

}  // namespace kelvarin_stark::field
