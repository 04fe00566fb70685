#pragma once
// The small dense tensor layer of the tool: F32 activations and matrices kept in their
// stored element type (F32 or BF16) until a projection widens them.
#include <cstdint>
#include <string>
#include <vector>

#include "zavelo_ai_app/error.hpp"

namespace zavelo_ai_app::tensor {

enum class DType { F32, BF16 };

float bf16_to_f32(uint16_t v);
float f16_to_f32(uint16_t v);
// Round to nearest even, as the checkpoint writers do.
uint16_t f32_to_bf16(float v);

struct Tensor {
    std::vector<size_t> shape;
    std::vector<float> data;

    Tensor() = default;
    Tensor(std::vector<size_t> s, std::vector<float> d) : shape(std::move(s)), data(std::move(d)) {}
    static Tensor zeros(std::vector<size_t> s);
    size_t numel() const { return data.size(); }
    size_t rows() const { return shape.empty() ? 0 : shape[0]; }
    size_t cols() const { return shape.size() < 2 ? 0 : shape[1]; }
    float sum() const;
};

size_t shape_numel(const std::vector<size_t>& shape);
std::string shape_text(const std::vector<size_t>& shape);

// A two-dimensional matrix in its stored element type.
struct StoredMatrix {
    DType dtype = DType::F32;
    size_t rows = 0, cols = 0;
    std::vector<float> f32;
    std::vector<uint16_t> bf16;

    Tensor to_f32() const;
    StoredMatrix transposed() const;
};

// C[m, n] = A[m, k] * B[k, n]; rows of C are spread over the data-parallel pool.
void matmul(const float* a, const float* b, float* c, size_t m, size_t k, size_t n);
// C[m, n] = A[m, k] * B[n, k]^T.
void matmul_bt(const float* a, const float* b, float* c, size_t m, size_t k, size_t n);

}  // namespace zavelo_ai_app::tensor
