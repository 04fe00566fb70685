#include "qdot.hpp"

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/tensor.hpp"

namespace zavelo_ai_app::qdot {

namespace {

// A block's quantised values are first unpacked to small integers (exact on every path); the
// float work is then 8 lanes of fused multiply-adds reduced in one fixed order, written once
// with intrinsics and once portably so that both give the same bits.

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void scale_min_k4(int j, const uint8_t* q, uint8_t& d, uint8_t& m) {
    if (j < 4) {
        d = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        d = static_cast<uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

float reduce8(const float l[8]) {
    float r0 = l[0] + l[4], r1 = l[1] + l[5], r2 = l[2] + l[6], r3 = l[3] + l[7];
    return (r0 + r2) + (r1 + r3);
}

// Sum over n (a multiple of 8) of q[i] * x[i], lanes i % 8.
float dot_i8_portable(const int8_t* q, const float* x, size_t n) {
    float lanes[8] = {};
    for (size_t i = 0; i < n; ++i) lanes[i % 8] = std::fma(static_cast<float>(q[i]), x[i], lanes[i % 8]);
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

void unpack_q4k_portable(const uint8_t* q, int8_t* out) {
    for (int j = 0; j < 4; ++j, q += 32, out += 64)
        for (int l = 0; l < 32; ++l) {
            out[l] = static_cast<int8_t>(q[l] & 0xF);
            out[32 + l] = static_cast<int8_t>(q[l] >> 4);
        }
}

void unpack_q6k_portable(const uint8_t* x, int8_t* out) {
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

__attribute__((target("avx2,fma"))) float reduce8_avx2(__m256 v) {
    __m128 r = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));  // r0..r3
    __m128 s = _mm_add_ps(r, _mm_movehl_ps(r, r));                                 // r0+r2, r1+r3
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

__attribute__((target("avx2,fma"))) float dot_i8_avx2(const int8_t* q, const float* x, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < n; i += 8) {
        __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i));
        __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
        acc = _mm256_fmadd_ps(f, _mm256_loadu_ps(x + i), acc);
    }
    return reduce8_avx2(acc);
}

__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float total = reduce8_avx2(acc);
    for (; i < n; ++i) total = std::fma(a[i], b[i], total);
    return total;
}

__attribute__((target("avx2,fma"))) void unpack_q4k_avx2(const uint8_t* q, int8_t* out) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (int j = 0; j < 4; ++j, q += 32, out += 64) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_and_si256(v, low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
    }
}

// The two high bits of a 6-bit value, from bit `shift` of the high-bit byte, moved to bits 4-5.
__attribute__((target("avx2,fma"))) __m256i q6_high(__m256i h, __m256i two, int shift) {
    return _mm256_slli_epi16(_mm256_and_si256(_mm256_srl_epi16(h, _mm_cvtsi32_si128(shift)), two), 4);
}

__attribute__((target("avx2,fma"))) void unpack_q6k_avx2(const uint8_t* x, int8_t* out) {
    const __m256i low = _mm256_set1_epi8(0x0F), two = _mm256_set1_epi8(3), bias = _mm256_set1_epi8(32);
    const uint8_t* ql = x;
    const uint8_t* qh = x + 128;
    for (int n = 0; n < 256; n += 128, ql += 64, qh += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
        __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
        __m256i q1 = _mm256_or_si256(_mm256_and_si256(a, low), q6_high(h, two, 0));
        __m256i q2 = _mm256_or_si256(_mm256_and_si256(b, low), q6_high(h, two, 2));
        __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(a, 4), low), q6_high(h, two, 4));
        __m256i q4 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(b, 4), low), q6_high(h, two, 6));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_sub_epi8(q1, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n + 32), _mm256_sub_epi8(q2, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n + 64), _mm256_sub_epi8(q3, bias));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n + 96), _mm256_sub_epi8(q4, bias));
    }
}

struct Kernels {
    float (*dot_i8)(const int8_t*, const float*, size_t);
    float (*dot_f32)(const float*, const float*, size_t);
    void (*unpack_q4k)(const uint8_t*, int8_t*);
    void (*unpack_q6k)(const uint8_t*, int8_t*);
};

constexpr Kernels kPortable{dot_i8_portable, dot_f32_portable, unpack_q4k_portable, unpack_q6k_portable};
constexpr Kernels kAvx2{dot_i8_avx2, dot_f32_avx2, unpack_q4k_avx2, unpack_q6k_avx2};

bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes;
}

std::atomic<bool> g_portable{false};

const Kernels& kernels() { return has_avx2() && !g_portable.load(std::memory_order_relaxed) ? kAvx2 : kPortable; }

float dot_q4k(const Kernels& k, const uint8_t* row, const float* x, const float* sums, size_t cols) {
    alignas(32) int8_t q[256];
    float total = 0.0f;
    for (size_t b = 0; b < cols / 256; ++b, row += 144, x += 256, sums += 8) {
        float d = tensor::f16_to_f32(load16(row)), dmin = tensor::f16_to_f32(load16(row + 2));
        k.unpack_q4k(row + 16, q);
        for (int s = 0; s < 8; ++s) {
            uint8_t sc, m;
            scale_min_k4(s, row + 4, sc, m);
            float part = k.dot_i8(q + 32 * s, x + 32 * s, 32);
            total += d * static_cast<float>(sc) * part - dmin * static_cast<float>(m) * sums[s];
        }
    }
    return total;
}

float dot_q6k(const Kernels& k, const uint8_t* row, const float* x, size_t cols) {
    alignas(32) int8_t q[256];
    float total = 0.0f;
    for (size_t b = 0; b < cols / 256; ++b, row += 210, x += 256) {
        const int8_t* sc = reinterpret_cast<const int8_t*>(row + 192);
        float d = tensor::f16_to_f32(load16(row + 208));
        k.unpack_q6k(row, q);
        // Scales go by 16 elements, interleaved as the packing is: element 128h + 32g + l takes
        // sc[8h + 2g + l / 16].
        for (int half = 0; half < 2; ++half)
            for (int g = 0; g < 4; ++g)
                for (int l = 0; l < 32; l += 16) {
                    int at = 128 * half + 32 * g + l;
                    float part = k.dot_i8(q + at, x + at, 16);
                    total += d * static_cast<float>(sc[8 * half + l / 16 + 2 * g]) * part;
                }
    }
    return total;
}

float dot_q8_0(const Kernels& k, const uint8_t* row, const float* x, size_t cols) {
    float total = 0.0f;
    for (size_t b = 0; b < cols / 32; ++b, row += 34, x += 32)
        total += tensor::f16_to_f32(load16(row)) * k.dot_i8(reinterpret_cast<const int8_t*>(row + 2), x, 32);
    return total;
}

}  // namespace

bool using_avx2() { return &kernels() == &kAvx2; }

void use_portable_kernels(bool on) { g_portable.store(on); }

void block_sums(const float* x, size_t cols, float* sums) {
    for (size_t b = 0; b < cols / 32; ++b) {
        float s = 0.0f;
        for (size_t i = 0; i < 32; ++i) s += x[32 * b + i];
        sums[b] = s;
    }
}

float dot(uint32_t type, const uint8_t* row, const float* x, const float* sums, size_t cols) {
    const Kernels& k = kernels();
    switch (static_cast<gguf::GgmlType>(type)) {
        case gguf::GgmlType::Q4_K: return dot_q4k(k, row, x, sums, cols);
        case gguf::GgmlType::Q6_K: return dot_q6k(k, row, x, cols);
        case gguf::GgmlType::Q8_0: return dot_q8_0(k, row, x, cols);
        case gguf::GgmlType::F32: {
            float lanes[8] = {};  // F32 rows may be unaligned inside the file: copy per 8
            float total = 0.0f;
            size_t i = 0;
            for (; i + 8 <= cols; i += 8) {
                float w[8];
                std::memcpy(w, row + 4 * i, sizeof w);
                for (size_t j = 0; j < 8; ++j) lanes[j] = std::fma(w[j], x[i + j], lanes[j]);
            }
            total = reduce8(lanes);
            for (; i < cols; ++i) {
                float w;
                std::memcpy(&w, row + 4 * i, 4);
                total = std::fma(w, x[i], total);
            }
            return total;
        }
        case gguf::GgmlType::F16:
        case gguf::GgmlType::BF16: break;
    }
    // Half-precision rows are rare here (norm vectors); widen them in small pieces.
    float total = 0.0f, piece[64];
    for (size_t i = 0; i < cols; i += 64) {
        size_t n = std::min<size_t>(64, cols - i);
        widen(type, row + 2 * i, piece, n);
        total += k.dot_f32(piece, x + i, n);
    }
    return total;
}

void widen(uint32_t type, const uint8_t* row, float* out, size_t cols) {
    auto v = gguf::dequantize_into(type, row, cols, out);
    (void)v;  // rows were checked to hold whole blocks of a known type when the file was read
}

float dot_f32(const float* a, const float* b, size_t n) { return kernels().dot_f32(a, b, n); }

}  // namespace zavelo_ai_app::qdot
