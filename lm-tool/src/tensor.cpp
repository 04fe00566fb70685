/*
 * Converts between 32-bit floats and two 16-bit formats by their bits, and gives tensors and
 * row-major matrices their basic operations. A stored matrix holds its values in one of two
 * vectors, chosen by its dtype, and widens them only on request.
 */
#include "zavelo_ai_app/tensor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "zavelo_ai_app/parallel.hpp"

namespace zavelo_ai_app::tensor {

// BF16 is the upper half of a float: 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_to_f32(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }

float f16_to_f32(uint16_t h) {
    // Exact: every half value is a float; built from the bits (this sits in the inner loops of
    // the quantised kernels, where a call to ldexp per block showed).
    uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) return std::bit_cast<float>(sign);
        // Each shift lowers the exponent by one: 0x0001 shifts ten times to exponent 103, giving
        // 2^-24.
        uint32_t e = 113;  // normalise the subnormal
        while ((mant & 0x400) == 0) mant <<= 1, --e;
        bits = sign | (e << 23) | ((mant & 0x3ff) << 13);
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13) | (mant ? 0x400000u : 0);
    } else {
        // Adds 127 - 15 = 112 to change the exponent bias.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    }
    return std::bit_cast<float>(bits);
}

uint16_t f32_to_bf16(float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    // NaN skips the rounding, whose carry would turn 0x7F800001 into infinity.
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) return static_cast<uint16_t>((bits >> 16) | 0x40);
    // Rounds ties to even: 0x3F808000 gives 0x3F80, and 0x3F818000 gives 0x3F82.
    uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

Tensor Tensor::zeros(std::vector<size_t> s) {
    size_t n = shape_numel(s);
    return Tensor(std::move(s), std::vector<float>(n, 0.0f));
}

float Tensor::sum() const {
    float total = 0.0f;
    for (float v : data) total += v;
    return total;
}

size_t shape_numel(const std::vector<size_t>& shape) {
    // An empty shape counts as one element.
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return n;
}

std::string shape_text(const std::vector<size_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

Tensor StoredMatrix::to_f32() const {
    if (dtype == DType::F32) return Tensor({rows, cols}, f32);
    std::vector<float> out(bf16.size());
    for (size_t i = 0; i < bf16.size(); ++i) out[i] = bf16_to_f32(bf16[i]);
    return Tensor({rows, cols}, std::move(out));
}

StoredMatrix StoredMatrix::transposed() const {
    StoredMatrix t;
    t.dtype = dtype;
    t.rows = cols;
    t.cols = rows;
    if (dtype == DType::F32) {
        t.f32.resize(f32.size());
        // In a 2 by 3 matrix, element (0, 2) moves from index 2 to 2 * 2 + 0 = 4.
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) t.f32[c * rows + r] = f32[r * cols + c];
    } else {
        t.bf16.resize(bf16.size());
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) t.bf16[c * rows + r] = bf16[r * cols + c];
    }
    return t;
}

}  // namespace zavelo_ai_app::tensor
