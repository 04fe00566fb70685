// The two float matrix products of the tensor library, with rows split over the data-parallel
// pool. Each output element is formed the same way on the AVX2 path and the portable one, so
// results do not depend on the processor:
// - matmul: c[i][j] = fma(a[i][k-1], b[k-1][j], ... fma(a[i][0], b[0][j], 0)), p in order;
// - matmul_bt: c[i][j] = the 8-lane dot product of qdot::dot_f32.
// The AVX2 path tiles the work so a block of b stays in cache across the rows of a.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qdot.hpp"
#include "zavelo_ai_app/parallel.hpp"
#include "zavelo_ai_app/tensor.hpp"

namespace zavelo_ai_app::tensor {

namespace {

constexpr size_t kColumnBlock = 64;  // eight AVX2 accumulators
constexpr size_t kDepthBlock = 256;  // with kColumnBlock: a 64 KiB tile of b
constexpr size_t kRowBlock = 16;     // rows of b sharing one pass over a row of a

bool avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return yes && qdot::using_avx2();
}

void matmul_rows_portable(const float* a, const float* b, float* c, size_t begin, size_t end, size_t k, size_t n) {
    for (size_t i = begin; i < end; ++i) {
        float* row = c + i * n;
        std::memset(row, 0, n * sizeof(float));
        for (size_t p = 0; p < k; ++p) {
            float av = a[i * k + p];
            const float* brow = b + p * n;
            for (size_t j = 0; j < n; ++j) row[j] = std::fma(av, brow[j], row[j]);
        }
    }
}

__attribute__((target("avx2,fma"))) void matmul_rows_avx2(const float* a, const float* b, float* c, size_t begin,
                                                          size_t end, size_t k, size_t n) {
    // Tiles of kDepthBlock rows by kColumnBlock columns of b stay in cache while every row of a
    // in the range passes over them; partial sums wait in c between tiles, so each element
    // still sees its multiply-adds in the order of p.
    size_t full = n / kColumnBlock * kColumnBlock;
    for (size_t jb = 0; jb < full; jb += kColumnBlock) {
        for (size_t pb = 0; pb < k || pb == 0; pb += kDepthBlock) {
            size_t pe = std::min(k, pb + kDepthBlock);
            for (size_t i = begin; i < end; ++i) {
                float* ci = c + i * n + jb;
                __m256 acc[8];
                for (int q = 0; q < 8; ++q) acc[q] = pb == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(ci + 8 * q);
                const float* ai = a + i * k;
                const float* bp = b + pb * n + jb;
                for (size_t p = pb; p < pe; ++p, bp += n) {
                    __m256 av = _mm256_set1_ps(ai[p]);
                    for (int q = 0; q < 8; ++q) acc[q] = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 8 * q), acc[q]);
                }
                for (int q = 0; q < 8; ++q) _mm256_storeu_ps(ci + 8 * q, acc[q]);
            }
            if (k == 0) break;
        }
    }
    if (full == n) return;
    for (size_t i = begin; i < end; ++i) {
        float* row = c + i * n;
        std::fill(row + full, row + n, 0.0f);
        for (size_t p = 0; p < k; ++p) {
            float av = a[i * k + p];
            const float* brow = b + p * n;
            for (size_t j = full; j < n; ++j) row[j] = std::fma(av, brow[j], row[j]);
        }
    }
}

}  // namespace

void matmul(const float* a, const float* b, float* c, size_t m, size_t k, size_t n) {
    bool fast = avx2();
    parallel::parallel_for(m, [&](size_t begin, size_t end) {
        if (fast) matmul_rows_avx2(a, b, c, begin, end, k, n);
        else matmul_rows_portable(a, b, c, begin, end, k, n);
    });
}

void matmul_bt(const float* a, const float* b, float* c, size_t m, size_t k, size_t n) {
    // Split the longer side over the pool: logits have few rows and many columns.
    if (m >= n) {
        parallel::parallel_for(m, [&](size_t begin, size_t end) {
            for (size_t jb = 0; jb < n; jb += kRowBlock)
                for (size_t i = begin; i < end; ++i)
                    for (size_t j = jb; j < std::min(n, jb + kRowBlock); ++j) c[i * n + j] = qdot::dot_f32(a + i * k, b + j * k, k);
        });
    } else {
        parallel::parallel_for(n, [&](size_t begin, size_t end) {
            for (size_t jb = begin; jb < end; jb += kRowBlock)
                for (size_t i = 0; i < m; ++i)
                    for (size_t j = jb; j < std::min(end, jb + kRowBlock); ++j) c[i * n + j] = qdot::dot_f32(a + i * k, b + j * k, k);
        });
    }
}

}  // namespace zavelo_ai_app::tensor
