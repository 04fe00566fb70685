// AVX2 versions of the NTT-domain functions of poly.hpp. Every lane does exactly the integer
// operations of the portable code (the same Montgomery reduction, the same additions in the
// same order), so the results are bit-identical to portable::; the tests check that.
#include "pq/ml_dsa65/poly.hpp"

#if KELVARIN_MLDSA_AVX2

#include <immintrin.h>

#include "pq/ml_dsa65/ntt_tables.hpp"

#define KELVARIN_AVX2 __attribute__((target("avx2")))

namespace kelvarin_core::pq::ml_dsa65::detail::avx2 {

namespace {

// Where the three innermost layers (len 4, 2, 1) take their butterflies from. They run on a
// pair of vectors A = a[16p .. 16p+7], B = a[16p+8 .. 16p+15], shuffled into X (the first
// elements of eight butterflies) and Y (the second ones); X_OFFSET[layer][lane] is the
// coefficient, relative to 16p, that lane of X holds:
//   len 4: X = [A0 A1 A2 A3 B0 B1 B2 B3]   (128-bit halves: permute2x128)
//   len 2: X = [A0 A1 B0 B1 A4 A5 B4 B5]   (64-bit unpacklo)
//   len 1: X = [A0 A2 B0 B2 A4 A6 B4 B6]   (shuffle_ps 2,0,2,0)
constexpr int X_OFFSET[3][8] = {
    {0, 1, 2, 3, 8, 9, 10, 11},
    {0, 1, 8, 9, 4, 5, 12, 13},
    {0, 2, 8, 10, 4, 6, 12, 14},
};
constexpr int LAYER_LEN[3] = {4, 2, 1};

struct alignas(32) LaneZetas {
    int32_t z[3][16][8];  // [layer][pair][lane]
};

// Forward layer len, group g: zetas[128/len + g]. Inverse: -zetas[2*128/len - 1 - g].
constexpr LaneZetas make_lane_zetas(bool inverse) {
    LaneZetas t{};
    for (int layer = 0; layer < 3; ++layer) {
        const int len = LAYER_LEN[layer], groups = 128 / len;
        for (int p = 0; p < 16; ++p)
            for (int lane = 0; lane < 8; ++lane) {
                const int g = (16 * p + X_OFFSET[layer][lane]) / (2 * len);
                t.z[layer][p][lane] = inverse ? -ZETAS[2 * groups - 1 - g] : ZETAS[groups + g];
            }
    }
    return t;
}

constexpr LaneZetas FWD = make_lane_zetas(false);
constexpr LaneZetas INV = make_lane_zetas(true);

KELVARIN_AVX2 inline __m256i load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KELVARIN_AVX2 inline void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Montgomery reduction of the 64-bit values in the even (pe) and odd (po) 32-bit lanes:
// t = lo32(p) * qinv, r = (p - t q) >> 32, as montgomery_reduce.
KELVARIN_AVX2 inline __m256i reduce_pair(__m256i pe, __m256i po) {
    const __m256i qinv = _mm256_set1_epi32(QINV);
    const __m256i q = _mm256_set1_epi32(Q);
    const __m256i te = _mm256_mul_epi32(pe, qinv);
    const __m256i to = _mm256_mul_epi32(po, qinv);
    const __m256i re = _mm256_sub_epi64(pe, _mm256_mul_epi32(te, q));
    const __m256i ro = _mm256_sub_epi64(po, _mm256_mul_epi32(to, q));
    return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

// fqmul on each lane.
KELVARIN_AVX2 inline __m256i mont_mul(__m256i a, __m256i b) {
    const __m256i pe = _mm256_mul_epi32(a, b);
    const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return reduce_pair(pe, po);
}

// fqmul by a constant broadcast to every lane (so its odd lanes need no shift).
KELVARIN_AVX2 inline __m256i mont_mul_bcast(__m256i a, __m256i z) {
    const __m256i pe = _mm256_mul_epi32(a, z);
    const __m256i po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), z);
    return reduce_pair(pe, po);
}

// Cooley-Tukey (forward): t = z y; y = x - t; x = x + t.
KELVARIN_AVX2 inline void ct(__m256i& x, __m256i& y, __m256i t) {
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

// Gentleman-Sande (inverse): x' = x + y; y' = z (x - y).
KELVARIN_AVX2 inline void gs(__m256i& x, __m256i& y, __m256i z) {
    const __m256i t = x;
    x = _mm256_add_epi32(t, y);
    y = mont_mul(z, _mm256_sub_epi32(t, y));
}

KELVARIN_AVX2 inline __m256i shuffle_even(__m256i a, __m256i b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
KELVARIN_AVX2 inline __m256i shuffle_odd(__m256i a, __m256i b) {
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

}  // namespace

KELVARIN_AVX2 void ntt(Poly& poly) {
    int32_t* a = poly.c;
    int k = 0;
    // Layers len = 128 .. 8: butterflies between whole vectors, one zeta per group.
    for (int len = 128; len >= 8; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const __m256i z = _mm256_set1_epi32(ZETAS[++k]);
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                ct(x, y, mont_mul_bcast(y, z));
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    // Layers len = 4, 2, 1 inside pairs of vectors.
    for (int p = 0; p < 16; ++p) {
        __m256i A = load(a + 16 * p), B = load(a + 16 * p + 8), x, y;
        x = _mm256_permute2x128_si256(A, B, 0x20);
        y = _mm256_permute2x128_si256(A, B, 0x31);
        ct(x, y, mont_mul(y, load(FWD.z[0][p])));
        A = _mm256_permute2x128_si256(x, y, 0x20);
        B = _mm256_permute2x128_si256(x, y, 0x31);
        x = _mm256_unpacklo_epi64(A, B);
        y = _mm256_unpackhi_epi64(A, B);
        ct(x, y, mont_mul(y, load(FWD.z[1][p])));
        A = _mm256_unpacklo_epi64(x, y);
        B = _mm256_unpackhi_epi64(x, y);
        x = shuffle_even(A, B);
        y = shuffle_odd(A, B);
        ct(x, y, mont_mul(y, load(FWD.z[2][p])));
        store(a + 16 * p, _mm256_unpacklo_epi32(x, y));
        store(a + 16 * p + 8, _mm256_unpackhi_epi32(x, y));
    }
}

KELVARIN_AVX2 void invntt_tomont(Poly& poly) {
    int32_t* a = poly.c;
    // Layers len = 1, 2, 4 inside pairs of vectors.
    for (int p = 0; p < 16; ++p) {
        __m256i A = load(a + 16 * p), B = load(a + 16 * p + 8), x, y;
        x = shuffle_even(A, B);
        y = shuffle_odd(A, B);
        gs(x, y, load(INV.z[2][p]));
        A = _mm256_unpacklo_epi32(x, y);
        B = _mm256_unpackhi_epi32(x, y);
        x = _mm256_unpacklo_epi64(A, B);
        y = _mm256_unpackhi_epi64(A, B);
        gs(x, y, load(INV.z[1][p]));
        A = _mm256_unpacklo_epi64(x, y);
        B = _mm256_unpackhi_epi64(x, y);
        x = _mm256_permute2x128_si256(A, B, 0x20);
        y = _mm256_permute2x128_si256(A, B, 0x31);
        gs(x, y, load(INV.z[0][p]));
        store(a + 16 * p, _mm256_permute2x128_si256(x, y, 0x20));
        store(a + 16 * p + 8, _mm256_permute2x128_si256(x, y, 0x31));
    }
    // Layers len = 8 .. 64 between whole vectors.
    for (int len = 8; len < N / 2; len <<= 1) {
        const int groups = 128 / len;
        for (int g = 0; g < groups; ++g) {
            const __m256i z = _mm256_set1_epi32(-ZETAS[2 * groups - 1 - g]);
            const int start = 2 * len * g;
            for (int j = start; j < start + len; j += 8) {
                __m256i x = load(a + j), y = load(a + j + len);
                const __m256i t = x;
                x = _mm256_add_epi32(t, y);
                y = mont_mul_bcast(_mm256_sub_epi32(t, y), z);
                store(a + j, x);
                store(a + j + len, y);
            }
        }
    }
    // The last layer with the scaling folded in, as in the portable code.
    const __m256i f = _mm256_set1_epi32(INV_F), fz = _mm256_set1_epi32(INV_F_ZETA1);
    for (int j = 0; j < N / 2; j += 8) {
        const __m256i x = load(a + j), y = load(a + j + N / 2);
        store(a + j, mont_mul_bcast(_mm256_add_epi32(x, y), f));
        store(a + j + N / 2, mont_mul_bcast(_mm256_sub_epi32(x, y), fz));
    }
}

KELVARIN_AVX2 void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) {
    for (int i = 0; i < N; i += 8) store(r.c + i, mont_mul(load(a.c + i), load(b.c + i)));
}

KELVARIN_AVX2 void pointwise_acc_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b) {
    for (int i = 0; i < N; i += 8) {
        __m256i se = _mm256_setzero_si256(), so = _mm256_setzero_si256();
        for (int j = 0; j < L; ++j) {
            const __m256i x = load(a[j].c + i), y = load(b[j].c + i);
            se = _mm256_add_epi64(se, _mm256_mul_epi32(x, y));
            so = _mm256_add_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
        }
        store(r.c + i, reduce_pair(se, so));
    }
}

KELVARIN_AVX2 void pointwise_acc_sub_montgomery(Poly& r, const PolyVecL& a, const PolyVecL& b, const Poly& c,
                                                const Poly& d) {
    for (int i = 0; i < N; i += 8) {
        const __m256i u = load(c.c + i), v = load(d.c + i);
        __m256i se = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_mul_epi32(u, v));
        __m256i so = _mm256_sub_epi64(_mm256_setzero_si256(),
                                      _mm256_mul_epi32(_mm256_srli_epi64(u, 32), _mm256_srli_epi64(v, 32)));
        for (int j = 0; j < L; ++j) {
            const __m256i x = load(a[j].c + i), y = load(b[j].c + i);
            se = _mm256_add_epi64(se, _mm256_mul_epi32(x, y));
            so = _mm256_add_epi64(so, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
        }
        store(r.c + i, reduce_pair(se, so));
    }
}

namespace {

KELVARIN_AVX2 inline __m256i set1(int32_t v) { return _mm256_set1_epi32(v); }

// freeze (reduce32 then caddq), center, decompose: the lane-wise forms of poly.hpp's functions.
KELVARIN_AVX2 inline __m256i caddq_v(__m256i a) {
    return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), set1(Q)));
}
KELVARIN_AVX2 inline __m256i freeze_v(__m256i a) {
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, set1(1 << 22)), 23);
    return caddq_v(_mm256_sub_epi32(a, _mm256_mullo_epi32(t, set1(Q))));
}
KELVARIN_AVX2 inline __m256i center_v(__m256i a) {
    const __m256i m = _mm256_srai_epi32(_mm256_sub_epi32(set1((Q - 1) / 2), a), 31);
    return _mm256_sub_epi32(a, _mm256_and_si256(m, set1(Q)));
}
KELVARIN_AVX2 inline __m256i decompose_v(__m256i& a0, __m256i a) {
    __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, set1(127)), 7);
    a1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a1, set1(1025)), set1(1 << 21)), 22);
    a1 = _mm256_and_si256(a1, set1(15));
    a0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, set1(2 * GAMMA2)));
    a0 = center_v(a0);
    return a1;
}
// All ones in the lanes where |a| >= bound.
KELVARIN_AVX2 inline __m256i exceeds_v(__m256i a, int32_t bound) {
    return _mm256_cmpgt_epi32(_mm256_abs_epi32(a), set1(bound - 1));
}
KELVARIN_AVX2 inline uint32_t any_lane(__m256i m) {
    return static_cast<uint32_t>(_mm256_testz_si256(m, m) ^ 1);
}

}  // namespace

KELVARIN_AVX2 void poly_highbits(Poly& w1, Poly& w) {
    for (int i = 0; i < N; i += 8) {
        const __m256i a = caddq_v(load(w.c + i));
        __m256i a0;
        store(w.c + i, a);
        store(w1.c + i, decompose_v(a0, a));
    }
}

KELVARIN_AVX2 uint32_t poly_make_z(Poly& z, const Poly& y, const Poly& cs1) {
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        const __m256i zj = center_v(freeze_v(_mm256_add_epi32(load(y.c + i), load(cs1.c + i))));
        store(z.c + i, zj);
        bad = _mm256_or_si256(bad, exceeds_v(zj, GAMMA1 - BETA));
    }
    return any_lane(bad);
}

KELVARIN_AVX2 uint32_t poly_make_r(Poly& r, Poly& r1, const Poly& w, const Poly& cs2) {
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < N; i += 8) {
        const __m256i rj = freeze_v(_mm256_sub_epi32(load(w.c + i), load(cs2.c + i)));
        __m256i r0;
        store(r.c + i, rj);
        store(r1.c + i, decompose_v(r0, rj));
        bad = _mm256_or_si256(bad, exceeds_v(r0, GAMMA2 - BETA));
    }
    return any_lane(bad);
}

KELVARIN_AVX2 uint32_t poly_make_hint(Poly& h, uint32_t& hints, const Poly& r, const Poly& r1, const Poly& ct0_raw) {
    __m256i bad = _mm256_setzero_si256(), count = _mm256_setzero_si256();
    const __m256i one = set1(1);
    for (int i = 0; i < N; i += 8) {
        const __m256i ct0 = center_v(freeze_v(load(ct0_raw.c + i)));
        bad = _mm256_or_si256(bad, exceeds_v(ct0, GAMMA2));
        __m256i v0;
        const __m256i v1 = decompose_v(v0, freeze_v(_mm256_add_epi32(load(r.c + i), ct0)));
        const __m256i hint = _mm256_andnot_si256(_mm256_cmpeq_epi32(v1, load(r1.c + i)), one);
        store(h.c + i, hint);
        count = _mm256_add_epi32(count, hint);
    }
    __m128i c = _mm_add_epi32(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2)));
    c = _mm_add_epi32(c, _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1)));
    hints += static_cast<uint32_t>(_mm_cvtsi128_si32(c));
    return any_lane(bad);
}

KELVARIN_AVX2 void poly_use_hint(Poly& w1, const Poly& w, const Poly& h) {
    const __m256i zero = _mm256_setzero_si256(), one = set1(1), two = set1(2), low4 = set1(15);
    for (int i = 0; i < N; i += 8) {
        __m256i a0;
        const __m256i a1 = decompose_v(a0, caddq_v(load(w.c + i)));
        // +1 where a0 > 0, -1 elsewhere; only where the hint is set.
        __m256i step = _mm256_sub_epi32(_mm256_and_si256(_mm256_cmpgt_epi32(a0, zero), two), one);
        step = _mm256_andnot_si256(_mm256_cmpeq_epi32(load(h.c + i), zero), step);
        store(w1.c + i, _mm256_and_si256(_mm256_add_epi32(a1, step), low4));
    }
}

}  // namespace kelvarin_core::pq::ml_dsa65::detail::avx2

#endif  // KELVARIN_MLDSA_AVX2
