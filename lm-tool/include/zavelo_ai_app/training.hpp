#pragma once
// LoRA training: the block-wise checkpointed step (forward without graphs, then one block at a
// time backwards with hand-written vector-Jacobian products) and the Adam optimiser.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zavelo_ai_app/error.hpp"
#include "zavelo_ai_app/lora_model.hpp"

namespace zavelo_ai_app::training {

using lora_model::LoraQwen3;
using lora_model::AdapterStore;
using tensor::Tensor;
using GradMap = std::unordered_map<std::string, Tensor>;

class LoraAdam {
public:
    explicit LoraAdam(double learning_rate) : lr_(learning_rate) {}
    static LoraAdam create(double learning_rate) { return LoraAdam(learning_rate); }
    Status step(AdapterStore& store, const GradMap& gradients);
    uint32_t steps() const { return t_; }
    const std::unordered_map<std::string, Tensor>& first_moments() const { return m_; }

private:
    std::unordered_map<std::string, Tensor> m_, v_;
    double lr_;
    uint32_t t_ = 0;
};

// Block j's output for input x, and the gradients of x and of the block's adapters for an
// incoming output gradient g (adapter gradient names as in the store).
struct BlockGrads {
    Tensor dx;
    GradMap adapters;
};
Result<BlockGrads> block_backward(const LoraQwen3& model, size_t layer, const Tensor& x, const Tensor& g);
// Mean cross-entropy of head(h) against the targets, and its gradient with respect to h.
Result<std::pair<float, Tensor>> head_backward(const LoraQwen3& model, const Tensor& h,
                                               const std::vector<uint32_t>& targets);

Result<std::pair<double, GradMap>> train_step_impl(const LoraQwen3& model, AdapterStore& store, LoraAdam* optimiser,
                                                   const std::vector<uint32_t>& inputs,
                                                   const std::vector<uint32_t>& targets);
Result<double> train_step(const LoraQwen3& model, AdapterStore& store, LoraAdam& optimiser,
                          const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& targets);
Result<double> checkpointed_loss(const LoraQwen3& model, const std::vector<uint32_t>& inputs,
                                 const std::vector<uint32_t>& targets);

}  // namespace zavelo_ai_app::training
