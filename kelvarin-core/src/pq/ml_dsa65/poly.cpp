// NTT and pointwise arithmetic for ML-DSA-65.
#include "pq/ml_dsa65/poly.hpp"

#include <atomic>

#include "pq/ml_dsa65/ntt_tables.hpp"

namespace kelvarin_core::pq::ml_dsa65::detail {
namespace portable {
void ntt(Poly& p) {
    int32_t* a = p.c;
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int32_t zeta = ZETAS[++k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = fqmul(zeta, a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

void invntt_tomont(Poly& p) {
    int32_t* a = p.c;
    int k = N;
    for (int len = 1; len < N / 2; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int32_t zeta = -ZETAS[--k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                a[j] = t + a[j + len];
                a[j + len] = fqmul(zeta, t - a[j + len]);
            }
        }
    }
    // The last layer (len 128, zeta = -zetas[1]) with the final scaling folded in.
    for (int j = 0; j < N / 2; ++j) {
        const int32_t t = a[j];
        a[j] = fqmul(INV_F, t + a[j + N / 2]);
        a[j + N / 2] = fqmul(INV_F_ZETA1, t - a[j + N / 2]);
    }
}

void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = fqmul(a.c[i], b.c[i]);
}

void pointwise_acc_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b) {
    for (int i = 0; i < N; ++i) {
        int64_t acc = 0;
        for (int j = 0; j < L; ++j) acc += static_cast<int64_t>(a[j].c[i]) * b[j].c[i];
        r.c[i] = montgomery_reduce(acc);
    }
}

void pointwise_acc_sub_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b, const Poly& c, const Poly& d) {
    for (int i = 0; i < N; ++i) {
        int64_t acc = -static_cast<int64_t>(c.c[i]) * d.c[i];
        for (int j = 0; j < L; ++j) acc += static_cast<int64_t>(a[j].c[i]) * b[j].c[i];
        r.c[i] = montgomery_reduce(acc);
    }
}

// 1 when x != 0 (x in [0, 2^31)), without a branch.
inline uint32_t nonzero(uint32_t x) { return static_cast<uint32_t>(-static_cast<int64_t>(x)) >> 31 & 1; }

void poly_highbits(Poly& w1, Poly& w) {
    for (int j = 0; j < N; ++j) {
        w.c[j] = caddq(w.c[j]);
        w1.c[j] = highbits(w.c[j]);
    }
}

uint32_t poly_make_z(Poly& z, const Poly& y, const Poly& cs1) {
    uint32_t reject = 0;
    for (int j = 0; j < N; ++j) {
        const int32_t zj = center(freeze(y.c[j] + cs1.c[j]));
        z.c[j] = zj;
        reject |= exceeds(zj, GAMMA1 - BETA);
    }
    return reject;
}

uint32_t poly_make_r(Poly& r, Poly& r1, const Poly& w, const Poly& cs2) {
    uint32_t reject = 0;
    for (int j = 0; j < N; ++j) {
        int32_t r0;
        const int32_t rj = freeze(w.c[j] - cs2.c[j]);
        r.c[j] = rj;
        r1.c[j] = decompose(r0, rj);
        reject |= exceeds(r0, GAMMA2 - BETA);
    }
    return reject;
}

uint32_t poly_make_hint(Poly& h, uint32_t& hints, const Poly& r, const Poly& r1, const Poly& ct0_raw) {
    uint32_t reject = 0;
    for (int j = 0; j < N; ++j) {
        const int32_t ct0 = center(freeze(ct0_raw.c[j]));
        reject |= exceeds(ct0, GAMMA2);
        const int32_t v1 = highbits(freeze(r.c[j] + ct0));
        const uint32_t hint = nonzero(static_cast<uint32_t>(v1 ^ r1.c[j]));
        h.c[j] = static_cast<int32_t>(hint);
        hints += hint;
    }
    return reject;
}

void poly_use_hint(Poly& w1, const Poly& w, const Poly& h) {
    for (int j = 0; j < N; ++j) w1.c[j] = use_hint(caddq(w.c[j]), h.c[j]);
}

}  // namespace portable

// ---- dispatch ----------------------------------------------------------------------------

namespace {

bool cpu_has_avx2() {
#if KELVARIN_MLDSA_AVX2
    // libgcc's check includes the OS saving the YMM registers (XGETBV).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::atomic<bool> g_avx2{cpu_has_avx2()};

}  // namespace

bool avx2_available() { return cpu_has_avx2(); }
bool avx2_enabled() { return g_avx2.load(std::memory_order_relaxed); }
void enable_avx2(bool on) { g_avx2.store(on && cpu_has_avx2(), std::memory_order_relaxed); }

#if KELVARIN_MLDSA_AVX2
#define KELVARIN_MLDSA_DISPATCH(call) \
    if (avx2_enabled()) {             \
        avx2::call;                   \
    } else {                          \
        portable::call;               \
    }
#else
#define KELVARIN_MLDSA_DISPATCH(call) portable::call;
#endif

void ntt(Poly& a) { KELVARIN_MLDSA_DISPATCH(ntt(a)) }
void invntt_tomont(Poly& a) { KELVARIN_MLDSA_DISPATCH(invntt_tomont(a)) }
void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) {
    KELVARIN_MLDSA_DISPATCH(pointwise_montgomery(r, a, b))
}
void pointwise_acc_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b) {
    KELVARIN_MLDSA_DISPATCH(pointwise_acc_montgomery(r, a, b))
}
void pointwise_acc_sub_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b, const Poly& c, const Poly& d) {
    KELVARIN_MLDSA_DISPATCH(pointwise_acc_sub_montgomery(r, a, b, c, d))
}

void poly_highbits(Poly& w1, Poly& w) { KELVARIN_MLDSA_DISPATCH(poly_highbits(w1, w)) }
void poly_use_hint(Poly& w1, const Poly& w, const Poly& h) { KELVARIN_MLDSA_DISPATCH(poly_use_hint(w1, w, h)) }
#undef KELVARIN_MLDSA_DISPATCH

#if KELVARIN_MLDSA_AVX2
#define KELVARIN_MLDSA_DISPATCH_RET(call) return avx2_enabled() ? avx2::call : portable::call;
#else
#define KELVARIN_MLDSA_DISPATCH_RET(call) return portable::call;
#endif
uint32_t poly_make_z(Poly& z, const Poly& y, const Poly& cs1) { KELVARIN_MLDSA_DISPATCH_RET(poly_make_z(z, y, cs1)) }
uint32_t poly_make_r(Poly& r, Poly& r1, const Poly& w, const Poly& cs2) {
    KELVARIN_MLDSA_DISPATCH_RET(poly_make_r(r, r1, w, cs2))
}
uint32_t poly_make_hint(Poly& h, uint32_t& hints, const Poly& r, const Poly& r1, const Poly& ct0_raw) {
    KELVARIN_MLDSA_DISPATCH_RET(poly_make_hint(h, hints, r, r1, ct0_raw))
}
#undef KELVARIN_MLDSA_DISPATCH_RET

// ---- coefficient-wise ----------------------------------------------------------------------

void poly_reduce(Poly& a) {
    for (int i = 0; i < N; ++i) a.c[i] = reduce32(a.c[i]);
}

void poly_caddq(Poly& a) {
    for (int i = 0; i < N; ++i) a.c[i] = caddq(a.c[i]);
}

void poly_freeze(Poly& a) {
    for (int i = 0; i < N; ++i) a.c[i] = freeze(a.c[i]);
}

void poly_add(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = a.c[i] + b.c[i];
}

void poly_sub(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; ++i) r.c[i] = a.c[i] - b.c[i];
}

}  // namespace kelvarin_core::pq::ml_dsa65::detail
