/*
 * Computes LoRA adapter gradients by hand for a transformer decoder and applies them with Adam. A
 * training step runs the model once to get the input of each block, turns the cross-entropy at the
 * head into a gradient of the last hidden state, then walks the blocks from last to first. Each
 * block repeats its own forward pass to rebuild its activations, so only the boundaries between
 * blocks are held across the step. The lock store.mu is taken for short stretches while adapter
 * names are listed, gradients are merged and weights are updated. An error in the forward or
 * backward pass returns before the optimiser runs.
 */
#include "zavelo_ai_app/training.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zavelo_ai_app::training {

using lora_model::LoraLinear;

namespace {

// The epsilon is added after the square root, so a weight whose gradients have all been zero
// divides 0 by 1e-8 and stays put.
constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kAdamEps = 1e-8;

// x [rows, n] normalised per row with weight w; returns the gradient of x for output gradient dy.
std::vector<float> rms_backward(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& dy,
                                double eps) {
    // The row length comes from the weight, so w must not be empty and x must hold whole rows.
    size_t n = w.size(), rows = x.size() / n;
    std::vector<float> dx(x.size());
    float e = static_cast<float>(eps);
    for (size_t r = 0; r < rows; ++r) {
        const float* xr = x.data() + r * n;
        const float* gr = dy.data() + r * n;
        float ms = 0.0f, dot = 0.0f;
        for (size_t i = 0; i < n; ++i) ms += xr[i] * xr[i];
        ms /= static_cast<float>(n);
        // The forward pass is y = w * x / sqrt(mean(x^2) + eps), and inv is that shared factor for
        // the row.
        float inv = 1.0f / std::sqrt(ms + e);
        for (size_t i = 0; i < n; ++i) dot += gr[i] * w[i] * xr[i];
        // Each input acts directly through its own output and also through the row mean, which
        // touches all outputs; dot gathers that second part. With x = [1, 1], w = [1, 1], dy = [1,
        // 0] and eps near 0, inv and dot are 1, so dx = [0.5, -0.5].
        for (size_t i = 0; i < n; ++i)
            dx[r * n + i] = inv * w[i] * gr[i] - xr[i] * inv * inv * inv / static_cast<float>(n) * dot;
    }
    return dx;
}

// Gradient of a LoRA projection: returns dx and adds dA, dB to the map under `prefix`.
Result<std::vector<float>> linear_backward(const LoraLinear& lin, const Tensor& x, const std::vector<float>& dy,
                                           const std::string& prefix, GradMap& grads) {
    // dy is read as [t, out] without a size check, so the caller must pass a gradient shaped like
    // the projection's output.
    size_t t = x.rows(), in = lin.in_features(), out = lin.out_features();
    Tensor w = lin.weight.to_f32();  // [in, out]
    std::vector<float> dx(t * in);
    tensor::matmul_bt(dy.data(), w.data.data(), dx.data(), t, out, in);  // dy [t,out] * w^T
    // Without both adapter halves the gradient still flows back through the base weight, but
    // nothing is added to the map. The base weight itself never gets a gradient.
    if (lin.a && lin.b) {
        size_t r = lin.a->shape[0];
        float s = static_cast<float>(lin.scale);
        std::vector<float> u(t * r), dyb(t * r);
        tensor::matmul_bt(x.data.data(), lin.a->data.data(), u.data(), t, in, r);  // u = x A^T
        tensor::matmul(dy.data(), lin.b->data.data(), dyb.data(), t, out, r);       // dy B
        Tensor da = Tensor::zeros({r, in}), db = Tensor::zeros({out, r});
        for (size_t ti = 0; ti < t; ++ti) {
            for (size_t o = 0; o < out; ++o) {
                // dB = scale * dy^T (x A^T), summed over the positions.
                float g = dy[ti * out + o] * s;
                for (size_t k = 0; k < r; ++k) db.data[o * r + k] += g * u[ti * r + k];
            }
            for (size_t k = 0; k < r; ++k) {
                // dA = scale * (dy B)^T x. The same factor times A is the adapter's share of dx,
                // added on top of the base weight's share.
                float g = dyb[ti * r + k] * s;
                for (size_t i = 0; i < in; ++i) {
                    da.data[k * in + i] += g * x.data[ti * in + i];
                    dx[ti * in + i] += g * lin.a->data[k * in + i];
                }
            }
        }
        // This assignment replaces an earlier entry, so a prefix may be used only once per map;
        // block_backward gives each projection its own suffix.
        grads[prefix + ".a"] = std::move(da);
        grads[prefix + ".b"] = std::move(db);
    }
    return dx;
}

// Applies the transpose of the rotary rotation in place, turning a gradient of rotated vectors
// into one of the unrotated vectors. Data is laid out as [position, head, D], and element i pairs
// with i + half. With cos 0 and sin 1, the pair (1, 0) becomes (0, -1).
void rope_backward(std::vector<float>& d, const LoraQwen3& model, size_t heads, size_t t) {
    size_t D = model.config.head_dim, half = D / 2;
    for (size_t p = 0; p < t; ++p) {
        const float* c = model.cos.data.data() + p * D;
        const float* s = model.sin.data.data() + p * D;
        for (size_t h = 0; h < heads; ++h) {
            float* g = d.data() + (p * heads + h) * D;
            for (size_t i = 0; i < half; ++i) {
                // Both halves are read before either is written, since the second result needs the
                // old first value.
                float a = g[i], b = g[i + half];
                g[i] = a * c[i] + b * s[i + half];
                g[i + half] = -a * s[i] + b * c[i + half];
            }
        }
    }
}

Tensor rows_tensor(std::vector<float> v, size_t rows) {
    // The column count is taken before v is moved from, and zero rows give zero columns instead of
    // a division by zero.
    size_t cols = rows ? v.size() / rows : 0;
    return Tensor({rows, cols}, std::move(v));
}

}  // namespace

// Takes the block's input x and the loss gradient g of its output, and returns the gradient of x
// plus the adapter gradients, named like "l3.q.a". The forward half must compute the same function
// as the model's own block, or the gradients belong to a different loss.
Result<BlockGrads> block_backward(const LoraQwen3& model, size_t layer, const Tensor& x, const Tensor& g) {
    if (layer >= model.blocks.size()) return fail("layer out of range");
    const auto& b = model.blocks[layer];
    const auto& cfg = model.config;
    size_t t = x.rows(), H = cfg.num_attention_heads, K = cfg.num_key_value_heads, D = cfg.head_dim;
    // K is tested first because the remainder by zero is undefined.
    if (K == 0 || H % K != 0) return fail("num_key_value_heads does not group the query heads");
    // rope_backward indexes the cos and sin rows by position with no check of its own, so the
    // length is bounded here.
    if (t > model.max_positions) return fail("sequence longer than max_positions");
    // Number of query heads sharing one key/value head. With H = 8 and K = 2 it is 4, so heads 0
    // to 3 read key/value head 0 and heads 4 to 7 read head 1.
    size_t n_rep = H / K;
    double eps = cfg.rms_norm_eps;
    std::string pre = "l" + std::to_string(layer) + ".";
    BlockGrads out;

    // Forward again, keeping what the backward pass needs.
    Tensor a = lora_model::rms_norm(x, b.input_layernorm, eps);
    auto q0 = b.q_proj.forward(a, true), k0 = b.k_proj.forward(a, true), v = b.v_proj.forward(a, true);
    if (!q0 || !k0 || !v) return std::unexpected((!q0 ? q0 : !k0 ? k0 : v).error());
    // The loops below index these buffers by head and D directly, so the widths must match
    // exactly.
    if (q0->cols() != H * D || k0->cols() != K * D) return fail("projection widths do not match the heads");
    Tensor qn = lora_model::rms_norm(*q0, b.q_norm, eps), kn = lora_model::rms_norm(*k0, b.k_norm, eps);
    auto qr = model.apply_rope(qn, H, t), kr = model.apply_rope(kn, K, t);
    if (!qr || !kr) return std::unexpected((!qr ? qr : kr).error());
    float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
    // Grows with the square of the length: 16 heads and 1024 positions take 64 MiB.
    std::vector<float> probs(H * t * t, 0.0f);  // [H][i][j], zero above the diagonal
    Tensor o = Tensor::zeros({t, H * D});
    for (size_t h = 0; h < H; ++h) {
        size_t kv = h / n_rep;
        for (size_t i = 0; i < t; ++i) {
            float* p = probs.data() + (h * t + i) * t;
            // Subtracting the row's largest score before exp keeps every term at or below 1 and
            // the sum at about 1 or more, so large scores cannot overflow.
            float mx = -std::numeric_limits<float>::infinity();
            for (size_t j = 0; j <= i; ++j) {
                float s = 0.0f;
                for (size_t e = 0; e < D; ++e) s += qr->data[(i * H + h) * D + e] * kr->data[(j * K + kv) * D + e];
                p[j] = s * scale;
                mx = std::max(mx, p[j]);
            }
            float sum = 0.0f;
            for (size_t j = 0; j <= i; ++j) sum += (p[j] = std::exp(p[j] - mx));
            for (size_t j = 0; j <= i; ++j) {
                p[j] /= sum;
                for (size_t e = 0; e < D; ++e) o.data[(i * H + h) * D + e] += p[j] * v->data[(j * K + kv) * D + e];
            }
        }
    }
    auto att = b.o_proj.forward(o, true);
    if (!att) return std::unexpected(att.error());
    Tensor h1 = x;
    for (size_t i = 0; i < h1.data.size(); ++i) h1.data[i] += att->data[i];
    Tensor m = lora_model::rms_norm(h1, b.post_attention_layernorm, eps);
    auto gate = b.gate_proj.forward(m, true), up = b.up_proj.forward(m, true);
    if (!gate || !up) return std::unexpected((!gate ? gate : up).error());
    Tensor z = *gate;
    // SiLU of the gate, gate * sigmoid(gate), times the up projection.
    for (size_t i = 0; i < z.data.size(); ++i) z.data[i] = gate->data[i] / (1.0f + std::exp(-gate->data[i])) * up->data[i];

    // Backward, MLP half.
    auto dz = linear_backward(b.down_proj, z, g.data, pre + "down", out.adapters);
    if (!dz) return std::unexpected(dz.error());
    std::vector<float> dgate(dz->size()), dup(dz->size());
    for (size_t i = 0; i < dz->size(); ++i) {
        float gv = gate->data[i], sig = 1.0f / (1.0f + std::exp(-gv));
        dup[i] = (*dz)[i] * gv * sig;
        // The derivative of v * sigmoid(v) is sig * (1 + v * (1 - sig)); at v = 0 that is 0.5.
        dgate[i] = (*dz)[i] * up->data[i] * sig * (1.0f + gv * (1.0f - sig));
    }
    auto dm1 = linear_backward(b.gate_proj, m, dgate, pre + "gate", out.adapters);
    auto dm2 = linear_backward(b.up_proj, m, dup, pre + "up", out.adapters);
    if (!dm1 || !dm2) return std::unexpected((!dm1 ? dm1 : dm2).error());
    // Both projections read m, so their input gradients add up.
    for (size_t i = 0; i < dm1->size(); ++i) (*dm1)[i] += (*dm2)[i];
    auto dh1_norm = rms_backward(h1.data, b.post_attention_layernorm.data, *dm1, eps);
    // The residual connection passes g through unchanged, and the MLP path is added to it.
    std::vector<float> dh1 = g.data;
    for (size_t i = 0; i < dh1.size(); ++i) dh1[i] += dh1_norm[i];

    // Attention half.
    auto d_o = linear_backward(b.o_proj, o, dh1, pre + "o", out.adapters);
    if (!d_o) return std::unexpected(d_o.error());
    std::vector<float> dq(t * H * D, 0.0f), dk(t * K * D, 0.0f), dv(t * K * D, 0.0f), dp(t);
    for (size_t h = 0; h < H; ++h) {
        size_t kv = h / n_rep;
        for (size_t i = 0; i < t; ++i) {
            const float* p = probs.data() + (h * t + i) * t;
            const float* doi = d_o->data() + (i * H + h) * D;
            float dot = 0.0f;
            for (size_t j = 0; j <= i; ++j) {
                float s = 0.0f;
                for (size_t e = 0; e < D; ++e) {
                    s += doi[e] * v->data[(j * K + kv) * D + e];
                    // Accumulates because one value row serves n_rep heads and every position i
                    // from j onwards.
                    dv[(j * K + kv) * D + e] += p[j] * doi[e];
                }
                dp[j] = s;
                dot += s * p[j];
            }
            for (size_t j = 0; j <= i; ++j) {
                // Softmax gradient, which needs the finished dot and therefore a second loop. With
                // p = [0.25, 0.75] and dp = [4, 0], dot is 1 and the terms are 0.75 and -0.75
                // before scaling; they sum to zero because the probabilities always sum to 1.
                float ds = p[j] * (dp[j] - dot) * scale;
                for (size_t e = 0; e < D; ++e) {
                    dq[(i * H + h) * D + e] += ds * kr->data[(j * K + kv) * D + e];
                    dk[(j * K + kv) * D + e] += ds * qr->data[(i * H + h) * D + e];
                }
            }
        }
    }
    // dq and dk were built against rotated vectors, so the rotation is undone before the norms,
    // the reverse of the forward order. Values are neither rotated nor normalised, so dv goes
    // straight to its projection.
    rope_backward(dq, model, H, t);
    rope_backward(dk, model, K, t);
    auto dq0 = rms_backward(q0->data, b.q_norm.data, dq, eps);
    auto dk0 = rms_backward(k0->data, b.k_norm.data, dk, eps);
    auto da_q = linear_backward(b.q_proj, a, dq0, pre + "q", out.adapters);
    auto da_k = linear_backward(b.k_proj, a, dk0, pre + "k", out.adapters);
    auto da_v = linear_backward(b.v_proj, a, dv, pre + "v", out.adapters);
    if (!da_q || !da_k || !da_v) return std::unexpected((!da_q ? da_q : !da_k ? da_k : da_v).error());
    for (size_t i = 0; i < da_q->size(); ++i) (*da_q)[i] += (*da_k)[i] + (*da_v)[i];
    auto dx_norm = rms_backward(x.data, b.input_layernorm.data, *da_q, eps);
    // Second residual: dh1 already holds the gradient of h1, which reaches x directly, and the
    // attention path is added.
    for (size_t i = 0; i < dh1.size(); ++i) dh1[i] += dx_norm[i];
    out.dx = rows_tensor(std::move(dh1), t);
    return out;
}

// Returns the loss and the gradient of h, the hidden state before the final norm.
Result<std::pair<float, Tensor>> head_backward(const LoraQwen3& model, const Tensor& h, const std::vector<uint32_t>& targets) {
    auto logits = model.head(h);
    if (!logits) return std::unexpected(logits.error());
    size_t t = logits->rows(), vocab = logits->cols(), hidden = h.cols();
    if (targets.size() != t) return fail("targets do not match the logits");
    // Checked before the ids reach cross_entropy; in the loop below an id beyond the vocabulary
    // would never match a column.
    for (uint32_t id : targets)
        if (id >= vocab) return fail("target id " + std::to_string(id) + " out of range");
    float loss = lora_model::cross_entropy(*logits, targets);
    std::vector<float> dlogits(t * vocab);
    for (size_t r = 0; r < t; ++r) {
        const float* row = logits->data.data() + r * vocab;
        float mx = *std::max_element(row, row + vocab), sum = 0.0f;
        for (size_t i = 0; i < vocab; ++i) sum += std::exp(row[i] - mx);
        for (size_t i = 0; i < vocab; ++i) {
            // Softmax minus one-hot target. Two equal logits with target 0 give -0.5 and 0.5, then
            // the division by t makes it the gradient of the mean over positions.
            float p = std::exp(row[i] - mx) / sum - (i == targets[r] ? 1.0f : 0.0f);
            dlogits[r * vocab + i] = p / static_cast<float>(t);
        }
    }
    std::vector<float> dn(t * hidden);
    // The embedding table doubles as the output projection, so multiplying by it leads back to the
    // normalised hidden state. It gets no gradient here.
    tensor::matmul(dlogits.data(), model.embed.data.data(), dn.data(), t, vocab, hidden);
    return std::pair{loss, rows_tensor(rms_backward(h.data, model.norm.data, dn, model.config.rms_norm_eps), t)};
}

// With a null optimiser the gradients are returned and the weights stay as they are.
Result<std::pair<double, GradMap>> train_step_impl(const LoraQwen3& model, AdapterStore& store, LoraAdam* optimiser,
                                                   const std::vector<uint32_t>& inputs,
                                                   const std::vector<uint32_t>& targets) {
    auto bounds = model.boundaries(inputs);
    if (!bounds) return std::unexpected(bounds.error());
    auto head = head_backward(model, bounds->back(), targets);
    if (!head) return std::unexpected(head.error());
    Tensor g = std::move(head->second);
    std::vector<std::string> names;
    {
        std::lock_guard lock(store.mu);
        for (const auto& [name, _] : store.tensors) names.push_back(name);
    }
    GradMap grads;
    // The test comes before the decrement, so the unsigned index runs from the last block to 0
    // without wrapping, and no blocks means no passes.
    for (size_t j = model.blocks.size(); j-- > 0;) {
        auto block = block_backward(model, j, (*bounds)[j], g);
        if (!block) return std::unexpected(block.error());
        // The trailing dot keeps "l1." from matching names of layer 10.
        std::string prefix = "l" + std::to_string(j) + ".";
        std::lock_guard lock(store.mu);
        for (const auto& name : names) {
            if (!name.starts_with(prefix)) continue;
            auto it = block->adapters.find(name);
            if (it == block->adapters.end()) continue;
            auto [slot, inserted] = grads.try_emplace(name, it->second);
            if (!inserted)
                for (size_t i = 0; i < slot->second.data.size(); ++i) slot->second.data[i] += it->second.data[i];
        }
        // The input gradient of block j is the output gradient of block j - 1.
        g = std::move(block->dx);
    }
    // Updating only after the last block keeps all gradients tied to the same weights. step locks
    // store.mu itself, so it must be called with the lock released.
    if (optimiser) {
        if (auto ok = optimiser->step(store, grads); !ok) return std::unexpected(ok.error());
    }
    return std::pair{static_cast<double>(head->first), std::move(grads)};
}

// The returned loss was measured before the update.
Result<double> train_step(const LoraQwen3& model, AdapterStore& store, LoraAdam& optimiser,
                          const std::vector<uint32_t>& inputs, const std::vector<uint32_t>& targets) {
    auto r = train_step_impl(model, store, &optimiser, inputs, targets);
    if (!r) return std::unexpected(r.error());
    return r->first;
}

// Computes the loss that train_step reports, with the same target checks but no gradients and no
// update.
Result<double> checkpointed_loss(const LoraQwen3& model, const std::vector<uint32_t>& inputs,
                                 const std::vector<uint32_t>& targets) {
    auto bounds = model.boundaries(inputs);
    if (!bounds) return std::unexpected(bounds.error());
    auto logits = model.head(bounds->back());
    if (!logits) return std::unexpected(logits.error());
    if (targets.size() != logits->rows()) return fail("targets do not match the logits");
    for (uint32_t id : targets)
        if (id >= logits->cols()) return fail("target id " + std::to_string(id) + " out of range");
    return static_cast<double>(lora_model::cross_entropy(*logits, targets));
}

Status LoraAdam::step(AdapterStore& store, const GradMap& gradients) {
    // Must be raised before the corrections are computed, since at step 0 both would be zero
    // divisors. At step 1 with gradient 2, m = 0.2 and v = 0.004 are corrected to 2 and 4, so the
    // update is about 1 and the weight moves by about lr.
    ++t_;
    double c1 = 1.0 - std::pow(kBeta1, static_cast<double>(t_));
    double c2 = 1.0 - std::pow(kBeta2, static_cast<double>(t_));
    float b1 = static_cast<float>(kBeta1), b1c = static_cast<float>(1.0 - kBeta1);
    float b2 = static_cast<float>(kBeta2), b2c = static_cast<float>(1.0 - kBeta2);
    float fc1 = static_cast<float>(c1), fc2 = static_cast<float>(c2), lr = static_cast<float>(lr_),
          eps = static_cast<float>(kAdamEps);
    std::lock_guard lock(store.mu);
    for (auto& [name, w] : store.tensors) {
        auto git = gradients.find(name);
        // A tensor without a gradient keeps its weights and moments, though the shared step count
        // has still advanced.
        if (git == gradients.end()) continue;
        const Tensor& g = git->second;
        // The update loop indexes the weights and both moments by the gradient's size, so the
        // shapes must agree.
        if (g.shape != w->shape) return fail("gradient for " + name + " has shape " + tensor::shape_text(g.shape) +
                                             ", expected " + tensor::shape_text(w->shape));
        auto [mit, fresh] = m_.try_emplace(name, Tensor::zeros(w->shape));
        // Both moments are created together, so the v_ lookup below finds a tensor of the right
        // shape.
        if (fresh) v_[name] = Tensor::zeros(w->shape);
        Tensor& m = mit->second;
        Tensor& v = v_[name];
        for (size_t i = 0; i < g.data.size(); ++i) {
            m.data[i] = b1 * m.data[i] + b1c * g.data[i];
            v.data[i] = b2 * v.data[i] + b2c * (g.data[i] * g.data[i]);
            float update = (m.data[i] / fc1) / (std::sqrt(v.data[i] / fc2) + eps);
            w->data[i] -= lr * update;
        }
    }
    return {};
}

}  // namespace zavelo_ai_app::training
