/*
 * Generates a small random model, saves it as GGUF and returns the same weights as doubles under
 * their Hugging Face names. Two local helpers add a tensor to the file list and to the returned
 * map together, which keeps the two in step. They draw from one generator, so the order of the
 * calls is part of what a seed means: moving one changes the tensors after it.
 */
#include "support/tiny_gguf.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/gguf_writer.hpp"

namespace tiny {

Weights write_gguf_model(const std::string& path, uint64_t seed, uint32_t eos_kv_type, uint64_t eos, bool zero_output) {
    Dims d = gguf_dims();
    std::mt19937_64 rng(seed);
    Weights w;
    w.dims = d;
    std::vector<GgufTensor> tensors;
    auto quantised = [&](const std::string& gguf_name, const std::string& hf_name, size_t rows, size_t cols, uint32_t type) {
        auto data = random_blocks(type, rows * cols, rng);
        std::vector<double> values(rows * cols);
        // The random blocks come first and the values are decoded from them, so the returned
        // weights carry no quantisation error relative to the file.
        for (size_t i = 0; i < values.size(); ++i) values[i] = element(type, data, i);
        w.tensors[hf_name] = {{rows, cols}, values};
        // GGUF lists the row length first, so the shape is reversed here. The move has to come
        // last because the loop above still reads data.
        tensors.push_back({gguf_name, {cols, rows}, type, std::move(data)});
    };
    auto vector = [&](const std::string& gguf_name, const std::string& hf_name, size_t n) {
        std::normal_distribution<double> normal(1.0, 0.1);
        std::vector<double> values(n);
        std::vector<uint8_t> data(n * 4);
        for (size_t i = 0; i < n; ++i) {
            float f = static_cast<float>(normal(rng));
            // Stores the value after narrowing to float, so the returned double equals what the
            // file holds.
            values[i] = f;
            std::memcpy(data.data() + 4 * i, &f, 4);
        }
        w.tensors[hf_name] = {{n}, values};
        tensors.push_back({gguf_name, {n}, 0, std::move(data)});
    };
    quantised("token_embd.weight", "model.embed_tokens.weight", d.vocab, d.hidden, 14);
    vector("output_norm.weight", "model.norm.weight", d.hidden);
    // Goes into the file only. The returned weights lack it, so a reference computed from them
    // still uses the embedding as output matrix.
    if (zero_output) tensors.push_back({"output.weight", {d.hidden, d.vocab}, 0, std::vector<uint8_t>(d.hidden * d.vocab * 4, 0)});
    const char* proj[7][2] = {{"attn_q", "self_attn.q_proj"}, {"attn_k", "self_attn.k_proj"}, {"attn_v", "self_attn.v_proj"},
                              {"attn_output", "self_attn.o_proj"}, {"ffn_gate", "mlp.gate_proj"}, {"ffn_up", "mlp.up_proj"},
                              {"ffn_down", "mlp.down_proj"}};
    size_t qo = d.heads * d.head_dim, kvo = d.kv_heads * d.head_dim;
    // Rows by columns, in the order of proj. With the sizes from gguf_dims the row length is 256
    // throughout, so each row fills whole quantisation blocks.
    size_t shapes[7][2] = {{qo, d.hidden}, {kvo, d.hidden}, {kvo, d.hidden}, {d.hidden, qo},
                           {d.inter, d.hidden}, {d.inter, d.hidden}, {d.hidden, d.inter}};
    for (size_t l = 0; l < d.layers; ++l) {
        std::string g = "blk." + std::to_string(l) + ".", h = "model.layers." + std::to_string(l) + ".";
        for (int j = 0; j < 7; ++j)
            quantised(g + proj[j][0] + ".weight", h + proj[j][1] + ".weight", shapes[j][0], shapes[j][1], 12);
        vector(g + "attn_q_norm.weight", h + "self_attn.q_norm.weight", d.head_dim);
        vector(g + "attn_k_norm.weight", h + "self_attn.k_norm.weight", d.head_dim);
        vector(g + "attn_norm.weight", h + "input_layernorm.weight", d.hidden);
        vector(g + "ffn_norm.weight", h + "post_attention_layernorm.weight", d.hidden);
    }
    std::vector<GgufKv> kvs = {
        {"general.architecture", 8, 0, 0, "qwen3"},
        {"qwen3.attention.head_count", 4, d.heads, 0, ""},
        {"qwen3.attention.head_count_kv", 4, d.kv_heads, 0, ""},
        {"qwen3.attention.key_length", 4, d.head_dim, 0, ""},
        {"qwen3.block_count", 4, d.layers, 0, ""},
        {"qwen3.embedding_length", 4, d.hidden, 0, ""},
        {"qwen3.context_length", 4, 2048, 0, ""},
        {"qwen3.attention.layer_norm_rms_epsilon", 6, 0, 1e-6, ""},
        {"qwen3.rope.freq_base", 6, 0, d.theta, ""},
    };
    // The file keeps epsilon as a 32-bit float, so the returned dimensions get the same rounded
    // value.
    w.dims.eps = static_cast<float>(1e-6);
    // The id is put in both the integer and the float field, because the type code decides which
    // one is written.
    if (eos_kv_type != 0) kvs.push_back({"tokenizer.ggml.eos_token_id", eos_kv_type, eos, static_cast<double>(eos), ""});
    std::ofstream out(path, std::ios::binary);
    out << gguf_bytes(kvs, tensors);
    if (!out) throw std::runtime_error("cannot write " + path);
    return w;
}

}  // namespace tiny
