#include "qdot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/tensor.hpp"

namespace zavelo_ai_app::qdot {

namespace {

// Activations are 8-bit integers with a float scale per 32 elements; every kernel multiplies
// them with the weights' small integers in integer arithmetic into one exact sum per 32-element
// sub-block (Q6_K's two 16-element scales are applied in integers too). Each sub-block's sum is
// then scaled into float lane s % 8 with one fused multiply-add and the 8 lanes are reduced once
// in a fixed order; Q4_K's minimum terms gather in 8 more lanes from the exact float sums. The
// AVX2 kernels and the portable ones do exactly these float operations, so both give the same bits.

[[gnu::always_inline]] inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

[[gnu::always_inline]] inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

float reduce8(const float l[8]) {
    float r0 = l[0] + l[4], r1 = l[1] + l[5], r2 = l[2] + l[6], r3 = l[3] + l[7];
    return (r0 + r2) + (r1 + r3);
}

// The eight 6-bit sub-block scales and minimums of a Q4_K block, four to a 32-bit word: bytes
// 0-3 hold scales 0-3 and 4-7 minimums 0-3 in their low 6 bits; bytes 8-11 hold the low 4 bits
// of scale and minimum 4-7, whose top 2 bits sit in bits 6-7 of bytes 0-3 and 4-7.
[[gnu::always_inline]] inline void q4k_scales(const uint8_t* packed, uint8_t sc[8], uint8_t m[8]) {
    uint32_t a = load32(packed), b = load32(packed + 4), c = load32(packed + 8);
    uint32_t words[4] = {a & 0x3f3f3f3fu, ((a >> 2) & 0x30303030u) | (c & 0x0f0f0f0fu), b & 0x3f3f3f3fu,
                         ((b >> 2) & 0x30303030u) | ((c >> 4) & 0x0f0f0f0fu)};
    std::memcpy(sc, words, 8);
    std::memcpy(m, words + 2, 8);
}

// ---- portable ----

int32_t isum_u(const uint8_t* q, const int8_t* x, size_t n) {
    int32_t s = 0;
    for (size_t e = 0; e < n; ++e) s += static_cast<int32_t>(q[e]) * x[e];
    return s;
}

float dot_q4k_portable(const uint8_t* row, const int8_t* x, const float* xs, const float* sums, size_t cols) {
    float lanes[8] = {}, mins[8] = {};
    uint8_t q[64];
    for (size_t b = 0; b < cols / 256; ++b, row += 144, x += 256, xs += 8, sums += 8) {
        float d = tensor::f16_to_f32(load16(row)), dmin = tensor::f16_to_f32(load16(row + 2));
        uint8_t sc[8], m[8];
        q4k_scales(row + 4, sc, m);
        const uint8_t* packed = row + 16;
        for (int j = 0; j < 4; ++j, packed += 32) {
            for (int l = 0; l < 32; ++l) q[l] = packed[l] & 0xF, q[32 + l] = packed[l] >> 4;
            for (int h = 0; h < 2; ++h) {
                int s = 2 * j + h;
                float scale = d * static_cast<float>(sc[s]) * xs[s];
                lanes[s] = std::fma(static_cast<float>(isum_u(q + 32 * h, x + 32 * s, 32)), scale, lanes[s]);
            }
        }
        for (int s = 0; s < 8; ++s) mins[s] = std::fma(dmin * static_cast<float>(m[s]), sums[s], mins[s]);
    }
    return reduce8(lanes) - reduce8(mins);
}

// Q6_K values as unsigned 0..63 (the stored value; the weight is that minus 32).
void unpack_q6k(const uint8_t* x, uint8_t* out) {
    const uint8_t* ql = x;
    const uint8_t* qh = x + 128;
    for (int n = 0; n < 256; n += 128, ql += 64, qh += 32)
        for (int l = 0; l < 32; ++l) {
            out[n + l] = static_cast<uint8_t>((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4));
            out[n + l + 32] = static_cast<uint8_t>((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4));
            out[n + l + 64] = static_cast<uint8_t>((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4));
            out[n + l + 96] = static_cast<uint8_t>((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4));
        }
}

// Q6_K scales go by 16 elements: sub-block s (elements 32s..32s+31) takes scales 2s and 2s+1.
float dot_q6k_portable(const uint8_t* row, const int8_t* x, const float* xs, const float*, size_t cols) {
    float lanes[8] = {};
    uint8_t q[256];
    for (size_t b = 0; b < cols / 256; ++b, row += 210, x += 256, xs += 8) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        float d = tensor::f16_to_f32(load16(row + 208));
        unpack_q6k(row, q);
        for (int s = 0; s < 8; ++s) {
            int32_t isum = 0;
            for (int k = 0; k < 2; ++k) {
                int at = 32 * s + 16 * k, xsum = 0;
                for (int e = 0; e < 16; ++e) xsum += x[at + e];
                isum += sc[2 * s + k] * (isum_u(q + at, x + at, 16) - 32 * xsum);
            }
            lanes[s] = std::fma(static_cast<float>(isum), d * xs[s], lanes[s]);
        }
    }
    return reduce8(lanes);
}

// Q8_0 blocks are 32 elements; block b goes to lane b % 8.
float dot_q8_0_portable(const uint8_t* row, const int8_t* x, const float* xs, const float*, size_t cols) {
    float lanes[8] = {};
    for (size_t b = 0; b < cols / 32; ++b, row += 34, x += 32) {
        const int8_t* q = reinterpret_cast<const int8_t*>(row + 2);
        int32_t isum = 0;
        for (int e = 0; e < 32; ++e) isum += static_cast<int32_t>(q[e]) * x[e];
        lanes[b % 8] = std::fma(static_cast<float>(isum), tensor::f16_to_f32(load16(row)) * xs[b], lanes[b % 8]);
    }
    return reduce8(lanes);
}

float dot_f32_portable(const float* a, const float* b, size_t n) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k) lanes[k] = std::fma(a[i + k], b[i + k], lanes[k]);
    float total = reduce8(lanes);
    for (; i < n; ++i) total = std::fma(a[i], b[i], total);
    return total;
}

// ---- AVX2 ----

#define AVX2 __attribute__((target("avx2,fma,f16c")))

AVX2 inline float reduce8_avx2(__m256 v) {
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // r0..r3
    __m128 s = _mm_add_ps(r, _mm_movehl_ps(r, r));                                 // r0+r2, r1+r3
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

AVX2 inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Sixteen 16-bit pair sums to eight 32-bit ones.
AVX2 inline __m256i widen_pairs(__m256i v) { return _mm256_madd_epi16(v, _mm256_set1_epi16(1)); }

// Eight vectors of 32-bit partial sums to one vector of their eight totals, in order: the
// kernels fold each pair of sub-blocks as it is done (pairs[j] = hadd(s[2j], s[2j + 1])), so
// only four vectors stay live.
AVX2 inline __m256i totals8(const __m256i pairs[4]) {
    __m256i e = _mm256_hadd_epi32(pairs[0], pairs[1]), f = _mm256_hadd_epi32(pairs[2], pairs[3]);
    return _mm256_add_epi32(_mm256_permute2x128_si256(e, f, 0x20), _mm256_permute2x128_si256(e, f, 0x31));
}

AVX2 inline float half_avx2(const uint8_t* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(load16(p)))); }

// Eight small unsigned integers as floats.
AVX2 inline __m256 u8x8(const uint8_t v[8]) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))));
}

AVX2 float dot_q4k_avx2(const uint8_t* row, const int8_t* x, const float* xs, const float* sums, size_t cols) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps(), mins = _mm256_setzero_ps();
    for (size_t b = 0; b < cols / 256; ++b, row += 144, x += 256, xs += 8, sums += 8) {
        float d = half_avx2(row), dmin = half_avx2(row + 2);
        alignas(8) uint8_t sc[8], m[8];
        q4k_scales(row + 4, sc, m);
        __m256i s[4];
        const uint8_t* packed = row + 16;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j, packed += 32) {
            __m256i v = load256(packed);
            __m256i lo = widen_pairs(_mm256_maddubs_epi16(_mm256_and_si256(v, low), load256(x + 64 * j)));
            __m256i hi = widen_pairs(_mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), low), load256(x + 64 * j + 32)));
            s[j] = _mm256_hadd_epi32(lo, hi);
        }
        __m256 scale = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(d), u8x8(sc)), _mm256_loadu_ps(xs));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(totals8(s)), scale, acc);
        mins = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(dmin), u8x8(m)), _mm256_loadu_ps(sums), mins);
    }
    return reduce8_avx2(acc) - reduce8_avx2(mins);
}

// The two high bits of a 6-bit value, from bit `shift` of the high-bit byte, moved to bits 4-5.
AVX2 inline __m256i q6_high(__m256i h, __m256i three, int shift) {
    return _mm256_slli_epi16(_mm256_and_si256(_mm256_srl_epi16(h, _mm_cvtsi32_si128(shift)), three), 4);
}

AVX2 float dot_q6k_avx2(const uint8_t* row, const int8_t* x, const float* xs, const float*, size_t cols) {
    const __m256i low = _mm256_set1_epi8(0x0F), three = _mm256_set1_epi8(3), bias = _mm256_set1_epi8(32);
    // Sub-block g of a half takes 16-bit scale 2g in its low 128 bits and 2g + 1 in its high ones.
    __m256i pick[4];
    for (int g = 0; g < 4; ++g)
        pick[g] = _mm256_setr_epi8(4 * g, 4 * g + 1, 4 * g, 4 * g + 1, 4 * g, 4 * g + 1, 4 * g, 4 * g + 1, 4 * g, 4 * g + 1, 4 * g,
                                   4 * g + 1, 4 * g, 4 * g + 1, 4 * g, 4 * g + 1, 4 * g + 2, 4 * g + 3, 4 * g + 2, 4 * g + 3, 4 * g + 2,
                                   4 * g + 3, 4 * g + 2, 4 * g + 3, 4 * g + 2, 4 * g + 3, 4 * g + 2, 4 * g + 3, 4 * g + 2, 4 * g + 3,
                                   4 * g + 2, 4 * g + 3);
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < cols / 256; ++b, row += 210, x += 256, xs += 8) {
        const uint8_t* ql = row;
        const uint8_t* qh = row + 128;
        __m256i s[4];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h, ql += 64, qh += 32) {
            __m256i scales = _mm256_broadcastsi128_si256(_mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 192 + 8 * h))));
            __m256i a = load256(ql), c = load256(ql + 32), hb = load256(qh);
            __m256i q[4] = {_mm256_or_si256(_mm256_and_si256(a, low), q6_high(hb, three, 0)),
                            _mm256_or_si256(_mm256_and_si256(c, low), q6_high(hb, three, 2)),
                            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a, 4), low), q6_high(hb, three, 4)),
                            _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 4), low), q6_high(hb, three, 6))};
            __m256i sub[4];
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g) {
                __m256i xv = load256(x + 128 * h + 32 * g);
                __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(q[g], xv), _mm256_maddubs_epi16(bias, xv));
                sub[g] = _mm256_madd_epi16(p, _mm256_shuffle_epi8(scales, pick[g]));
            }
            s[2 * h] = _mm256_hadd_epi32(sub[0], sub[1]);
            s[2 * h + 1] = _mm256_hadd_epi32(sub[2], sub[3]);
        }
        __m256 scale = _mm256_mul_ps(_mm256_set1_ps(half_avx2(row + 208)), _mm256_loadu_ps(xs));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(totals8(s)), scale, acc);
    }
    return reduce8_avx2(acc);
}

AVX2 float dot_q8_0_avx2(const uint8_t* row, const int8_t* x, const float* xs, const float*, size_t cols) {
    __m256 acc = _mm256_setzero_ps();
    size_t blocks = cols / 32, b = 0;
    for (; b + 8 <= blocks; b += 8) {
        __m256i s[4];
        alignas(16) uint16_t d[8];
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            __m256i sub[2];
            for (int k = 0; k < 2; ++k, row += 34, x += 32) {
                d[i + k] = load16(row);
                __m256i w = load256(row + 2), xv = load256(x);
                sub[k] = widen_pairs(_mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(xv, w)));
            }
            s[i / 2] = _mm256_hadd_epi32(sub[0], sub[1]);
        }
        __m256 scale = _mm256_mul_ps(_mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(d))), _mm256_loadu_ps(xs + b));
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(totals8(s)), scale, acc);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    for (size_t i = 0; b < blocks; ++b, ++i, row += 34, x += 32) {
        const int8_t* q = reinterpret_cast<const int8_t*>(row + 2);
        int32_t isum = 0;
        for (int e = 0; e < 32; ++e) isum += static_cast<int32_t>(q[e]) * x[e];
        lanes[i] = std::fma(static_cast<float>(isum), half_avx2(row) * xs[b], lanes[i]);
    }
    return reduce8(lanes);
}

AVX2 float dot_f32_avx2(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float total = reduce8_avx2(acc);
    for (; i < n; ++i) total = std::fma(a[i], b[i], total);
    return total;
}

#undef AVX2

using RowDot = float (*)(const uint8_t*, const int8_t*, const float*, const float*, size_t);
struct Kernels {
    RowDot q4k, q6k, q8_0;
    float (*f32)(const float*, const float*, size_t);
};

constexpr Kernels kPortable{dot_q4k_portable, dot_q6k_portable, dot_q8_0_portable, dot_f32_portable};
constexpr Kernels kAvx2{dot_q4k_avx2, dot_q6k_avx2, dot_q8_0_avx2, dot_f32_avx2};

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
}

std::atomic<bool> g_portable{false};

const Kernels& kernels() { return has_avx2() && !g_portable.load(std::memory_order_relaxed) ? kAvx2 : kPortable; }

}  // namespace

bool using_avx2() { return &kernels() == &kAvx2; }

void use_portable_kernels(bool on) { g_portable.store(on); }

void prepare(const float* x, size_t cols, Activation& a) {
    size_t blocks = cols / 32;
    a.q.resize(cols);
    a.scale.resize(blocks);
    a.sums.resize(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        const float* v = x + 32 * b;
        float amax = 0.0f, sum = 0.0f;
        for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i])), sum += v[i];
        a.sums[b] = sum;
        a.scale[b] = amax / 127.0f;
        float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
        for (size_t i = 0; i < 32; ++i)
            a.q[32 * b + i] = static_cast<int8_t>(std::clamp(std::nearbyint(v[i] * inv), -127.0f, 127.0f));
    }
}

float dot(uint32_t type, const uint8_t* row, const Activation& a, const float* x, size_t cols) {
    const Kernels& k = kernels();
    switch (static_cast<gguf::GgmlType>(type)) {
        case gguf::GgmlType::Q4_K: return k.q4k(row, a.q.data(), a.scale.data(), a.sums.data(), cols);
        case gguf::GgmlType::Q6_K: return k.q6k(row, a.q.data(), a.scale.data(), a.sums.data(), cols);
        case gguf::GgmlType::Q8_0: return k.q8_0(row, a.q.data(), a.scale.data(), a.sums.data(), cols);
        case gguf::GgmlType::F32:
        case gguf::GgmlType::F16:
        case gguf::GgmlType::BF16: break;
    }
    // Plain rows (an F32 output matrix) are widened in small pieces and meet the float
    // activations: F32 rows may sit unaligned in the file.
    float total = 0.0f, piece[64];
    size_t width = gguf::block_bytes(type);
    for (size_t i = 0; i < cols; i += 64) {
        size_t n = std::min<size_t>(64, cols - i);
        widen(type, row + width * i, piece, n);
        total += k.f32(piece, x + i, n);
    }
    return total;
}

void widen(uint32_t type, const uint8_t* row, float* out, size_t cols) {
    auto v = gguf::dequantize_into(type, row, cols, out);
    (void)v;  // rows were checked to hold whole blocks of a known type when the file was read
}

float dot_f32(const float* a, const float* b, size_t n) { return kernels().f32(a, b, n); }

void scale_min_k4(int j, const uint8_t* q, uint8_t& d, uint8_t& m) {
    if (j < 4) {
        d = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        d = static_cast<uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

}  // namespace zavelo_ai_app::qdot
