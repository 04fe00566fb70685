#pragma once
// Reader and writer of the safetensors file format (8-byte little-endian header length,
// a JSON header of name -> {dtype, shape, data_offsets}, then the raw data).
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/tensor.hpp"

namespace zavelo_ai_app::safetensors {

struct RawTensor {
    std::string dtype;  // "F32", "BF16", "F16", ...
    std::vector<size_t> shape;
    std::vector<uint8_t> bytes;
};

class File {
public:
    static Result<File> open(const std::string& path);
    static Result<File> parse(std::string_view bytes);

    bool has(const std::string& name) const { return entries_.contains(name); }
    const RawTensor* find(const std::string& name) const;
    // The tensor converted to F32 (F32, BF16 and F16 are understood).
    Result<tensor::Tensor> f32(const std::string& name) const;
    // A two-dimensional F32 or BF16 tensor in its stored element type.
    Result<tensor::StoredMatrix> matrix(const std::string& name) const;
    const std::map<std::string, RawTensor>& entries() const { return entries_; }

private:
    std::map<std::string, RawTensor> entries_;
};

Result<tensor::Tensor> to_f32(const RawTensor& raw);

// Writes F32 tensors to `path` (temp file + rename).
Status save(const std::string& path, const std::vector<std::pair<std::string, tensor::Tensor>>& tensors);
std::string serialize(const std::vector<std::pair<std::string, tensor::Tensor>>& tensors);

}  // namespace zavelo_ai_app::safetensors
