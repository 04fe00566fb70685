#pragma once
// A tiny Qwen3-shaped model written to a scratch folder, and a plain float64 forward pass
// used as the independent reference for the tool's own F32 forward.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tiny {

struct Dims {
    size_t hidden = 16, inter = 24, layers = 2, heads = 4, kv_heads = 2, head_dim = 8, vocab = 40;
    double eps = 1e-6, theta = 10000.0;
};

// name -> (shape, values); projection matrices are [out, in] like a checkpoint.
struct Weights {
    Dims dims;
    std::map<std::string, std::pair<std::vector<size_t>, std::vector<double>>> tensors;
};

Weights make_weights(const Dims& dims, uint64_t seed);
std::string config_json(const Dims& dims);
// Writes the weights as safetensors; projection matrices in BF16 when `bf16_projections`.
// The returned weights hold the values as the file stores them (BF16-rounded).
Weights write_model(const std::string& path, const Weights& w, bool bf16_projections);
std::string make_scratch_dir(const std::string& tag);

// Adapter values by name ("l0.q.a", ...); empty means no adapters.
using Adapters = std::map<std::string, std::vector<double>>;
// Logits [T][vocab] of the float64 reference forward pass.
std::vector<std::vector<double>> reference_logits(const Weights& w, const std::vector<uint32_t>& ids,
                                                  const Adapters& adapters, size_t rank, double scale);

}  // namespace tiny
