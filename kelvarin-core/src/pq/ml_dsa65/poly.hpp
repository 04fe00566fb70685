#pragma once
// Arithmetic in Z_q[X]/(X^256 + 1): Montgomery reduction, the NTT of FIPS 204 (Algorithms 41,
// 42) in Montgomery form, and the rounding functions of section 7.4. Everything here that
// signing applies to secret data is free of secret-dependent branches and table indices.
#include "pq/ml_dsa65/params.hpp"

namespace kelvarin_core::pq::ml_dsa65::detail {

inline constexpr int32_t QINV = 58728449;  // q^-1 mod 2^32
inline constexpr int32_t MONT = 4193792;   // 2^32 mod q

// For |a| <= 2^31 q: r = a * 2^-32 (mod q) with -q < r < q.
inline int32_t montgomery_reduce(int64_t a) {
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(QINV));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

// For a <= 2^31 - 2^22 - 1: r = a (mod q) with -6283008 <= r <= 6283008.
inline int32_t reduce32(int32_t a) {
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

// Adds q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & Q); }

// The representative in [0, q) of a value reduce32 accepts.
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

// The centered representative (a mod± q) in [-(q-1)/2, (q-1)/2] of a in [0, q).
inline int32_t center(int32_t a) { return a - (((((Q - 1) / 2) - a) >> 31) & Q); }

// 1 when |a| >= bound, else 0, without branching (|a| < 2^31 - bound).
inline uint32_t exceeds(int32_t a, int32_t bound) {
    const int32_t m = a >> 31;
    const int32_t abs = (a ^ m) - m;
    return static_cast<uint32_t>(bound - 1 - abs) >> 31;
}

// Power2Round (Algorithm 35) for a in [0, q): a = a1 * 2^13 + a0 with a0 in (-2^12, 2^12].
inline int32_t power2round(int32_t& a0, int32_t a) {
    const int32_t a1 = (a + (1 << (D - 1)) - 1) >> D;
    a0 = a - (a1 << D);
    return a1;
}

// Decompose (Algorithm 36) for a in [0, q) and 2 gamma2 = (q - 1) / 16: a = a1 * 2 gamma2 + a0
// with a0 in (-gamma2, gamma2], except that a1 = 0, a0 = a - q when a - a0 would be q - 1.
// a1 = round(a / 2 gamma2) through a multiply and shifts, with no division.
inline int32_t decompose(int32_t& a0, int32_t a) {
    int32_t a1 = (a + 127) >> 7;
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;
    a0 = a - a1 * 2 * GAMMA2;
    a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
    return a1;
}

inline int32_t highbits(int32_t a) {
    int32_t a0;
    return decompose(a0, a);
}

// UseHint (Algorithm 40) for a in [0, q); verification only (public data).
inline int32_t use_hint(int32_t a, int32_t hint) {
    int32_t a0;
    const int32_t a1 = decompose(a0, a);
    if (hint == 0) return a1;
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// Forward NTT (Algorithm 41), in place. |input| < q gives |output| < 9q.
void ntt(Poly& a);
// Inverse NTT (Algorithm 42) times 2^32, in place: undoes one Montgomery factor of a pointwise
// product. |input| < q gives |output| < q.
void invntt_tomont(Poly& a);

// r = a o b * 2^-32 (pointwise in the NTT domain) with |r| < q, for |a b| <= 2^31 q.
void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b);
// r = sum_j a[j] o b[j] * 2^-32, accumulated in 64 bits and reduced once.
void pointwise_acc_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b);
// r = (sum_j a[j] o b[j] - c o d) * 2^-32, the verification row of A z - c t1 2^d.
void pointwise_acc_sub_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b, const Poly& c, const Poly& d);

// The coefficient work of one signing iteration, each returning 1 when a bound is broken
// (folded over all coefficients without branching) and 0 otherwise.
// w <- caddq(w); w1 <- HighBits(w).
void poly_highbits(Poly& w1, Poly& w);
// z <- center(freeze(y + cs1)); rejects when ||z|| >= gamma1 - beta.
uint32_t poly_make_z(Poly& z, const Poly& y, const Poly& cs1);
// r <- freeze(w - cs2), r1 <- HighBits(r); rejects when ||LowBits(r)|| >= gamma2 - beta.
uint32_t poly_make_r(Poly& r, Poly& r1, const Poly& w, const Poly& cs2);
// ct0 <- center(freeze(ct0_raw)); h <- [HighBits(freeze(r + ct0)) != r1]; adds the ones of h to
// `hints`; rejects when ||ct0|| >= gamma2.
uint32_t poly_make_hint(Poly& h, uint32_t& hints, const Poly& r, const Poly& r1, const Poly& ct0_raw);
// w1 <- UseHint(h, caddq(w)) (verification only: public data).
void poly_use_hint(Poly& w1, const Poly& w, const Poly& h);

// The functions above come in two implementations that compute bit-identical results:
// the portable C++ one, which is the reference, and an AVX2 one (x86-64 with GCC or Clang),
// used when the processor has AVX2. The calls above pick one at run time.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define KELVARIN_MLDSA_AVX2 1
#else
#define KELVARIN_MLDSA_AVX2 0
#endif

#define KELVARIN_MLDSA_NTT_DECLS                                                             \
    void ntt(Poly& a);                                                                        \
    void invntt_tomont(Poly& a);                                                              \
    void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b);                         \
    void pointwise_acc_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b);             \
    void pointwise_acc_sub_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b, const Poly& c, \
                                      const Poly& d);                                                   \
    void poly_highbits(Poly& w1, Poly& w);                                                    \
    uint32_t poly_make_z(Poly& z, const Poly& y, const Poly& cs1);                            \
    uint32_t poly_make_r(Poly& r, Poly& r1, const Poly& w, const Poly& cs2);                  \
    uint32_t poly_make_hint(Poly& h, uint32_t& hints, const Poly& r, const Poly& r1, const Poly& ct0_raw); \
    void poly_use_hint(Poly& w1, const Poly& w, const Poly& h);
namespace portable {
KELVARIN_MLDSA_NTT_DECLS
}
#if KELVARIN_MLDSA_AVX2
namespace avx2 {
KELVARIN_MLDSA_NTT_DECLS
}
#endif
#undef KELVARIN_MLDSA_NTT_DECLS

// True when the processor has AVX2 (and this build has the AVX2 code).
bool avx2_available();
// Whether the calls above use the AVX2 code (on by default where available).
bool avx2_enabled();
// Turns the AVX2 code off (false) or back on where available; for tests and benchmarks.
void enable_avx2(bool on);

void poly_reduce(Poly& a);  // reduce32 on every coefficient
void poly_caddq(Poly& a);
void poly_freeze(Poly& a);  // to [0, q)
void poly_add(Poly& r, const Poly& a, const Poly& b);
void poly_sub(Poly& r, const Poly& a, const Poly& b);

}  // namespace kelvarin_core::pq::ml_dsa65::detail
