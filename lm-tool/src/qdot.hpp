#pragma once
// Dot products of float vectors with rows stored as ggml blocks, read in place: no row is
// widened to F32 for a single token. Each block's sum is formed per sub-block and then scaled,
// the same arithmetic on the AVX2 path and the portable one, so both choose the same tokens.
#include <cstddef>
#include <cstdint>

namespace zavelo_ai_app::qdot {

// Per 32-element sums of x, which the K-quant minimum terms need; `cols` is a multiple of 32.
void block_sums(const float* x, size_t cols, float* sums);

// x · row, where row holds `cols` elements (whole blocks) of `type`; `sums` from block_sums(x).
float dot(uint32_t type, const uint8_t* row, const float* x, const float* sums, size_t cols);

// Widens one row of `cols` elements into out.
void widen(uint32_t type, const uint8_t* row, float* out, size_t cols);

float dot_f32(const float* a, const float* b, size_t n);

// True when the AVX2 kernels are in use (the processor has AVX2 and FMA).
bool using_avx2();
// Selects the portable kernels even where AVX2 exists, to compare the two paths.
void use_portable_kernels(bool on);

}  // namespace zavelo_ai_app::qdot
