#pragma once
// A tiny quantised Qwen3 written as GGUF (Q6_K embedding, Q4_K projections, F32 norms) and the
// same weights, dequantised element by element, for the float64 reference forward.
#include <string>

#include "support/tiny_model.hpp"

namespace tiny {

inline Dims gguf_dims() {
    Dims d;
    d.hidden = 256;
    d.inter = 256;
    d.layers = 2;
    d.heads = 4;
    d.kv_heads = 2;
    d.head_dim = 64;
    d.vocab = 304;  // covers the tiny tokenizer's ids
    d.theta = 1000000.0;
    return d;
}

// Writes the file; `eos_kv_type` 0 leaves the end-of-sequence key out.
// `zero_output` adds an all-zero output matrix, so every step picks id 0 (the lowest of equal logits).
Weights write_gguf_model(const std::string& path, uint64_t seed, uint32_t eos_kv_type, uint64_t eos,
                         bool zero_output = false);

}  // namespace tiny
