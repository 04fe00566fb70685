#pragma once
// Dot products of float vectors with rows stored as ggml blocks, read in place: no row is
// widened to F32 for a single token. Each block's sum is formed per sub-block and then scaled,
// the same arithmetic on the AVX2 path and the portable one, so both choose the same tokens.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavelo_ai_app::qdot {

// A position's activations prepared once for every row they meet: per 32-element block a scale
// and the values as 8-bit integers (error at most 1/254 of the block's largest value), and the
// exact float sums that the K-quant minimum terms need.
struct Activation {
    std::vector<int8_t> q;
    std::vector<float> scale, sums;
};
// `cols` is a multiple of 32.
void prepare(const float* x, size_t cols, Activation& a);

// x · row, where row holds `cols` elements (whole blocks) of `type`.
float dot(uint32_t type, const uint8_t* row, const Activation& x, const float* x_float, size_t cols);

// Widens one row of `cols` elements into out.
void widen(uint32_t type, const uint8_t* row, float* out, size_t cols);

float dot_f32(const float* a, const float* b, size_t n);

// Scale and minimum of sub-block j of a K-quant block from its 12 packed bytes.
void scale_min_k4(int j, const uint8_t* q, uint8_t& d, uint8_t& m);

// True when the AVX2 kernels are in use (the processor has AVX2 and FMA).
bool using_avx2();
// Selects the portable kernels even where AVX2 exists, to compare the two paths.
void use_portable_kernels(bool on);

}  // namespace zavelo_ai_app::qdot
