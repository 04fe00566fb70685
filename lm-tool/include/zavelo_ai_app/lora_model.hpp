#pragma once
// The Qwen3 decoder read from a safetensors checkpoint, with low-rank adapters on all seven
// projections of every block. Base weights are frozen; the adapters live in a shared store.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/tensor.hpp"

namespace zavelo_ai_app::lora_model {

using tensor::Tensor;
using TokenId = uint32_t;
inline constexpr TokenId kDefaultEos = 151643;

struct Qwen3Config {
    uint64_t hidden_size = 0;
    uint64_t intermediate_size = 0;
    uint64_t num_hidden_layers = 0;
    uint64_t num_attention_heads = 0;
    uint64_t num_key_value_heads = 0;
    uint64_t head_dim = 0;
    uint64_t vocab_size = 0;
    double rms_norm_eps = 0;
    double rope_theta = 0;
    bool tie_word_embeddings = false;

    static Result<Qwen3Config> parse(std::string_view json_text);
    // Reads and parses a config.json file.
    static Result<Qwen3Config> read(const std::string& path);
};

struct LoraSettings {
    uint64_t rank = 8;
    double alpha = 16.0;
    uint64_t seed = 42;
};

using Trainable = std::shared_ptr<Tensor>;

// The adapter tensors by name, shared between the model and whoever trains, saves or loads them.
class AdapterStore {
public:
    mutable std::mutex mu;
    std::map<std::string, Trainable> tensors;

    // Writes every tensor to a safetensors file.
    Status save(const std::string& path) const;
    // Sets every tensor already in the store from the file's tensor of the same name; nothing
    // changes unless all of them are present with the right shape.
    Status load(const std::string& path);
};

// Adapter A's deterministic initial values for prefix `prefix` (approximately normal, sd 0.01).
std::vector<float> adapter_init(std::string_view prefix, uint64_t seed, uint64_t rank, uint64_t in_features);

struct LoraLinear {
    tensor::StoredMatrix weight;  // [in, out], the checkpoint matrix transposed
    Trainable a;                  // [rank, in]
    Trainable b;                  // [out, rank]
    double scale = 0.0;

    size_t in_features() const { return weight.rows; }
    size_t out_features() const { return weight.cols; }
    Result<Tensor> forward(const Tensor& x, bool train) const;
};

struct Block {
    LoraLinear q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
    Tensor q_norm, k_norm, input_layernorm, post_attention_layernorm;
};

Tensor rms_norm(const Tensor& x, const Tensor& weight, double eps);

class LoraQwen3 {
public:
    static Result<LoraQwen3> load(const std::string& model_path, const Qwen3Config& config,
                                  const std::optional<LoraSettings>& settings,
                                  const std::shared_ptr<AdapterStore>& store, size_t max_positions);

    Result<Tensor> apply_rope(const Tensor& x, size_t heads, size_t t) const;
    Result<Tensor> block_forward(size_t layer, const Tensor& x, bool train) const;
    Result<Tensor> head(const Tensor& h) const;
    Result<Tensor> forward_impl(const std::vector<TokenId>& ids, bool train) const;
    Result<Tensor> hidden(const std::vector<TokenId>& ids) const;
    Result<std::vector<Tensor>> boundaries(const std::vector<TokenId>& ids) const;
    Result<std::vector<std::pair<std::string, Tensor>>> merged_state_dict() const;

    std::vector<Block> blocks;
    Qwen3Config config;
    Tensor embed;  // [vocab, hidden]; also the output projection
    Tensor norm;
    Tensor cos, sin;  // [max_positions, head_dim]
    size_t max_positions = 0;

private:
    Result<Tensor> embed_rows(const std::vector<TokenId>& ids) const;
};

// Greedy continuation: checks the guard before every token and stops after a stop id.
Result<std::vector<TokenId>> generate_greedy(const LoraQwen3& model, const std::vector<TokenId>& prompt_ids,
                                             uint64_t max_new, const std::vector<TokenId>& stop_ids,
                                             const guard::ResourceGuard& guard);
// Mean next-token cross-entropy over non-overlapping windows of seq_len + 1 tokens.
Result<std::pair<double, uint64_t>> eval_loss(const LoraQwen3& model, const std::vector<TokenId>& tokens,
                                              uint64_t seq_len);
double adapter_checksum(const AdapterStore& store);

// Cross-entropy of each logits row against its target, averaged (log-softmax, max subtracted).
float cross_entropy(const Tensor& logits, const std::vector<TokenId>& targets);

}  // namespace zavelo_ai_app::lora_model
