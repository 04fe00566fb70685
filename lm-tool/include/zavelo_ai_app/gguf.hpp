#pragma once
// The GGUF file reader, the K-quant dequantisers and the quantised Qwen3 model with its own
// attention cache, plus the fresh-load greedy generation the server and `infer` use.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/tensor.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace zavelo_ai_app {

namespace gguf {

// ggml element types understood here.
enum class GgmlType : uint32_t { F32 = 0, F16 = 1, Q8_0 = 8, Q4_K = 12, Q6_K = 14, BF16 = 30 };

// An array keeps its elements compactly: fixed-size scalars as the file's little-endian bytes,
// strings and nested arrays as lists, so memory stays proportional to the file's size.
struct MetaArray {
    uint32_t type = 0;  // the element type code
    uint64_t count = 0;
    std::string raw;                   // scalar elements
    std::vector<std::string> strings;  // type 8
    std::vector<MetaArray> arrays;     // type 9
};
struct MetaValue {
    uint32_t type = 0;  // the GGUF value type code
    std::variant<uint64_t, int64_t, double, bool, std::string, MetaArray> value;
};

struct TensorInfo {
    std::string name;
    std::vector<uint64_t> dims;  // dims[0] is the row length
    uint32_t type = 0;
    uint64_t offset = 0;  // from the start of the data section
};

struct Content {
    uint32_t version = 0;
    std::map<std::string, MetaValue> metadata;
    std::map<std::string, TensorInfo> tensors;
    uint64_t data_start = 0;
};

Result<Content> read_content(std::string_view bytes);

// Bytes of one block and elements per block of a type; 0 for unknown types.
size_t block_bytes(uint32_t type);
size_t block_elems(uint32_t type);
// Dequantises `count` elements (a multiple of the block size) starting at `data`.
Result<std::vector<float>> dequantize(uint32_t type, const uint8_t* data, size_t count);
Status dequantize_into(uint32_t type, const uint8_t* data, size_t count, float* out);

float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);

}  // namespace gguf

inline constexpr uint32_t kGgufDefaultEos = 151643;

// The quantised Qwen3 weights: matrices stay quantised and are widened per use.
class QuantQwen3 {
public:
    static Result<QuantQwen3> build(const gguf::Content& content, std::string_view bytes);
    // Logits of the last position [vocab]; appends the n new positions to the cache.
    Result<std::vector<float>> forward(const std::vector<uint32_t>& ids, size_t offset);

    struct QMatrix {
        uint32_t type = 0;
        size_t rows = 0, cols = 0;  // rows = out features, cols = in features
        std::vector<uint8_t> data;
        Result<tensor::Tensor> to_f32() const;
    };
    struct Layer {
        QMatrix q, k, v, o, gate, up, down;
        std::vector<float> q_norm, k_norm, attn_norm, ffn_norm;
        std::vector<float> k_cache, v_cache;  // [positions, kv_heads * head_dim]
    };
    size_t heads = 0, kv_heads = 0, head_dim = 0, hidden = 0, context = 0;
    double eps = 1e-6, rope_base = 1e6;
    QMatrix embed, output;  // output is empty when the file ties it to the embedding
    std::vector<float> output_norm;
    std::vector<Layer> layers;
    size_t cached = 0;
};

struct LoadedGguf {
    QuantQwen3 model;
    uint32_t eos = kGgufDefaultEos;
};

Result<LoadedGguf> load_gguf(const std::string& path);

struct GgufOutput {
    std::string text;
    uint64_t prompt_tokens = 0;
    uint64_t generated_tokens = 0;
};

// Loads the model afresh, encodes the prompt without special tokens and decodes greedily.
Result<GgufOutput> gguf_generate_fresh(const std::string& path, const tokenizer::Tokenizer& tok,
                                       const std::string& prompt, uint64_t max_new);

}  // namespace zavelo_ai_app
