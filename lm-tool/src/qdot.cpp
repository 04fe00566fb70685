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

// Activations are 16-bit integers with a float scale per 32 elements; every kernel multiplies
// them with the weights' small integers in integer arithmetic (exact, in any order) into 8
// lanes per sub-block, lane l holding elements 2l and 2l + 1 of each 16, as the AVX2 pair
// multiply-add does. Each sub-block's lanes are then scaled into 8 float row lanes with fused
// multiply-adds and reduced once in a fixed order; Q4_K's minimum terms gather in one scalar.
// The AVX2 kernels and the portable ones do exactly these operations, so both give the same bits.

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

float reduce8(const float l[8]) {
    float r0 = l[0] + l[4], r1 = l[1] + l[5], r2 = l[2] + l[6], r3 = l[3] + l[7];
    return (r0 + r2) + (r1 + r3);
}

// ---- portable ----

// lanes[l] += scale * (integer lane l of the sub-block's products); n is 16 or 32.
template <class Q>
void scaled_sub_portable(const Q* q, const int16_t* x, size_t n, float scale, float lanes[8]) {
    int32_t sub[8] = {};
    for (size_t e = 0; e < n; ++e) sub[(e % 16) / 2] += static_cast<int32_t>(q[e]) * x[e];
    for (int l = 0; l < 8; ++l) lanes[l] = std::fma(static_cast<float>(sub[l]), scale, lanes[l]);
}

// The eight sub-block scales and minimums of a Q4_K block.
void q4k_scales(const uint8_t* packed, uint8_t sc[8], uint8_t m[8]) {
    for (int j = 0; j < 8; ++j) scale_min_k4(j, packed, sc[j], m[j]);
}

float dot_q4k_portable(const uint8_t* row, const int16_t* x, const float* xs, const float* sums, size_t cols) {
    float lanes[8] = {}, mins[8] = {};
    uint8_t q[64];
    for (size_t b = 0; b < cols / 256; ++b, row += 144, x += 256, xs += 8, sums += 8) {
        float d = tensor::f16_to_f32(load16(row)), dmin = tensor::f16_to_f32(load16(row + 2));
        uint8_t sc[8], m[8];
        q4k_scales(row + 4, sc, m);
        float scale[8];
        for (int s = 0; s < 8; ++s) {
            scale[s] = d * static_cast<float>(sc[s]) * xs[s];
            mins[s] = std::fma(dmin * static_cast<float>(m[s]), sums[s], mins[s]);
        }
        const uint8_t* packed = row + 16;
        for (int j = 0; j < 4; ++j, packed += 32) {
            for (int l = 0; l < 32; ++l) q[l] = packed[l] & 0xF, q[32 + l] = packed[l] >> 4;
            for (int h = 0; h < 2; ++h) scaled_sub_portable(q + 32 * h, x + 64 * j + 32 * h, 32, scale[2 * j + h], lanes);
        }
    }
    return reduce8(lanes) - reduce8(mins);
}

void unpack_q6k(const uint8_t* x, int8_t* out) {
    const uint8_t* ql = x;
    const uint8_t* qh = x + 128;
    for (int n = 0; n < 256; n += 128, ql += 64, qh += 32)
        for (int l = 0; l < 32; ++l) {
            out[n + l] = static_cast<int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
            out[n + l + 32] = static_cast<int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
            out[n + l + 64] = static_cast<int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
            out[n + l + 96] = static_cast<int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
        }
}

// Q6_K scales go by 16 elements, interleaved as the packing is: element 128h + 32g + 16k + l
// takes sc[8h + 2g + k].
float dot_q6k_portable(const uint8_t* row, const int16_t* x, const float* xs, const float*, size_t cols) {
    float lanes[8] = {};
    int8_t q[256];
    for (size_t b = 0; b < cols / 256; ++b, row += 210, x += 256, xs += 8) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        float d = tensor::f16_to_f32(load16(row + 208));
        unpack_q6k(row, q);
        for (int h = 0; h < 2; ++h)
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 2; ++k) {
                    int at = 128 * h + 32 * g + 16 * k;
                    scaled_sub_portable(q + at, x + at, 16, d * static_cast<float>(sc[8 * h + 2 * g + k]) * xs[at / 32], lanes);
                }
    }
    return reduce8(lanes);
}

float dot_q8_0_portable(const uint8_t* row, const int16_t* x, const float* xs, const float*, size_t cols) {
    float lanes[8] = {};
    for (size_t b = 0; b < cols / 32; ++b, row += 34, x += 32)
        scaled_sub_portable(reinterpret_cast<const int8_t*>(row + 2), x, 32, tensor::f16_to_f32(load16(row)) * xs[b], lanes);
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

// Integer lanes of 32 weights (as 16-bit values, two vectors of 16) times 32 activations.
AVX2 inline __m256i pair_sums32(__m256i w0, __m256i w1, const int16_t* x) {
    __m256i a = _mm256_madd_epi16(w0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
    __m256i b = _mm256_madd_epi16(w1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16)));
    return _mm256_add_epi32(a, b);
}

AVX2 inline __m256 scale_into(__m256i lanes, float scale, __m256 acc) {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(scale), acc);
}

AVX2 inline float half_avx2(const uint8_t* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(load16(p)))); }

// Eight small unsigned integers as floats.
AVX2 inline __m256 u8x8(const uint8_t v[8]) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))));
}

AVX2 inline __m256 lane(__m256 v, int i) { return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(i)); }

AVX2 float dot_q4k_avx2(const uint8_t* row, const int16_t* x, const float* xs, const float* sums, size_t cols) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps(), mins = _mm256_setzero_ps();
    for (size_t b = 0; b < cols / 256; ++b, row += 144, x += 256, xs += 8, sums += 8) {
        float d = half_avx2(row), dmin = half_avx2(row + 2);
        alignas(8) uint8_t sc[8], m[8];
        q4k_scales(row + 4, sc, m);
        __m256 scale = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(d), u8x8(sc)), _mm256_loadu_ps(xs));
        mins = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(dmin), u8x8(m)), _mm256_loadu_ps(sums), mins);
        const uint8_t* packed = row + 16;
        for (int j = 0; j < 4; ++j, packed += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed));
            __m256i halves[2] = {_mm256_and_si256(v, low), _mm256_and_si256(_mm256_srli_epi16(v, 4), low)};
            for (int h = 0; h < 2; ++h) {
                __m256i w0 = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(halves[h]));
                __m256i w1 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(halves[h], 1));
                __m256i sub = pair_sums32(w0, w1, x + 64 * j + 32 * h);
                acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sub), lane(scale, 2 * j + h), acc);
            }
        }
    }
    return reduce8_avx2(acc) - reduce8_avx2(mins);
}

// The two high bits of a 6-bit value, from bit `shift` of the high-bit byte, moved to bits 4-5.
AVX2 inline __m256i q6_high(__m256i h, __m256i three, int shift) {
    return _mm256_slli_epi16(_mm256_and_si256(_mm256_srl_epi16(h, _mm_cvtsi32_si128(shift)), three), 4);
}

AVX2 float dot_q6k_avx2(const uint8_t* row, const int16_t* x, const float* xs, const float*, size_t cols) {
    const __m256i low = _mm256_set1_epi8(0x0F), three = _mm256_set1_epi8(3), bias = _mm256_set1_epi8(32);
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < cols / 256; ++b, row += 210, x += 256, xs += 8) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        float d = half_avx2(row + 208);
        const uint8_t* ql = row;
        const uint8_t* qh = row + 128;
        for (int h = 0; h < 2; ++h, ql += 64, qh += 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
            __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
            __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
            __m256i q[4] = {
                _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(a, low), q6_high(hb, three, 0)), bias),
                _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(c, low), q6_high(hb, three, 2)), bias),
                _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a, 4), low), q6_high(hb, three, 4)), bias),
                _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(c, 4), low), q6_high(hb, three, 6)), bias)};
            for (int g = 0; g < 4; ++g) {
                int at = 128 * h + 32 * g;
                __m256i w[2] = {_mm256_cvtepi8_epi16(_mm256_castsi256_si128(q[g])),
                                _mm256_cvtepi8_epi16(_mm256_extracti128_si256(q[g], 1))};
                for (int k = 0; k < 2; ++k) {
                    __m256i lanes = _mm256_madd_epi16(w[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + at + 16 * k)));
                    acc = scale_into(lanes, d * static_cast<float>(sc[8 * h + 2 * g + k]) * xs[at / 32], acc);
                }
            }
        }
    }
    return reduce8_avx2(acc);
}

AVX2 float dot_q8_0_avx2(const uint8_t* row, const int16_t* x, const float* xs, const float*, size_t cols) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t b = 0; b < cols / 32; ++b, row += 34, x += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2));
        __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(v));
        __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1));
        acc = scale_into(pair_sums32(w0, w1, x), half_avx2(row) * xs[b], acc);
    }
    return reduce8_avx2(acc);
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

using RowDot = float (*)(const uint8_t*, const int16_t*, const float*, const float*, size_t);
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
        a.scale[b] = amax / 32767.0f;
        float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
        for (size_t i = 0; i < 32; ++i)
            a.q[32 * b + i] = static_cast<int16_t>(std::clamp(std::nearbyint(v[i] * inv), -32767.0f, 32767.0f));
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
