// Time of one LoRA training step (checkpointed forward and backward, Adam) at the default
// settings of train-lora (64 positions, rank 8) on a Qwen3-shaped BF16 checkpoint with random
// weights, written here: the real 0.6B shape by default, `--shape small` for a quick look.
// Prints seconds per step (median of the steps after the first) for the process's pool size
// (`--threads`, 2 by default as in the tool). `--write DIR` only writes the checkpoint and its
// settings, for timing a whole train-lora run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/tiny_model.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/parallel.hpp"
#include "zavelo_ai_app/training.hpp"

using namespace zavelo_ai_app;

namespace {

struct Shape {
    size_t hidden, inter, layers, heads, kv_heads, head_dim, vocab;
};

// Random BF16 matrices (small values around 0) and norm weights of 1, streamed to the file.
void write_checkpoint(const std::string& path, const Shape& d) {
    struct Entry { std::string name; std::vector<size_t> shape; bool norm; };
    std::vector<Entry> entries = {{"model.embed_tokens.weight", {d.vocab, d.hidden}, false},
                                  {"model.norm.weight", {d.hidden}, true}};
    size_t qo = d.heads * d.head_dim, kvo = d.kv_heads * d.head_dim;
    for (size_t l = 0; l < d.layers; ++l) {
        std::string p = "model.layers." + std::to_string(l) + ".";
        entries.push_back({p + "self_attn.q_proj.weight", {qo, d.hidden}, false});
        entries.push_back({p + "self_attn.k_proj.weight", {kvo, d.hidden}, false});
        entries.push_back({p + "self_attn.v_proj.weight", {kvo, d.hidden}, false});
        entries.push_back({p + "self_attn.o_proj.weight", {d.hidden, qo}, false});
        entries.push_back({p + "mlp.gate_proj.weight", {d.inter, d.hidden}, false});
        entries.push_back({p + "mlp.up_proj.weight", {d.inter, d.hidden}, false});
        entries.push_back({p + "mlp.down_proj.weight", {d.hidden, d.inter}, false});
        entries.push_back({p + "self_attn.q_norm.weight", {d.head_dim}, true});
        entries.push_back({p + "self_attn.k_norm.weight", {d.head_dim}, true});
        entries.push_back({p + "input_layernorm.weight", {d.hidden}, true});
        entries.push_back({p + "post_attention_layernorm.weight", {d.hidden}, true});
    }
    std::string header = "{";
    size_t offset = 0;
    for (const auto& e : entries) {
        size_t n = 1;
        for (size_t s : e.shape) n *= s;
        std::string shape;
        for (size_t s : e.shape) shape += (shape.empty() ? "" : ",") + std::to_string(s);
        header += (header.size() > 1 ? "," : "") + std::string("\"") + e.name + "\":{\"dtype\":\"BF16\",\"shape\":[" +
                  shape + "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + 2 * n) + "]}";
        offset += 2 * n;
    }
    header += ",\"__metadata__\":{\"format\":\"pt\"}}";
    std::ofstream out(path, std::ios::binary);
    uint64_t len = header.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << header;
    std::mt19937_64 rng(3);
    std::vector<uint16_t> buf;
    for (const auto& e : entries) {
        size_t n = 1;
        for (size_t s : e.shape) n *= s;
        buf.resize(n);
        for (auto& v : buf) {
            // BF16 of +-(0.0039 .. 0.0312): sign, exponent 118..120, random mantissa.
            uint64_t r = rng();
            v = e.norm ? 0x3f80 : static_cast<uint16_t>(((r & 1) << 15) | ((118 + (r >> 1) % 3) << 7) | ((r >> 8) & 0x7f));
        }
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(2 * n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "0.6b", write_dir;
    size_t threads = 2, steps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--shape") which = argv[i + 1];
        else if (a == "--write") write_dir = argv[i + 1];
        else if (a == "--threads") threads = std::stoul(argv[i + 1]);
        else if (a == "--steps") steps = std::stoul(argv[i + 1]);
    }
    parallel::set_workers(threads);
    Shape shape = which == "small" ? Shape{1024, 3072, 2, 16, 8, 128, 151936} : Shape{1024, 3072, 28, 16, 8, 128, 151936};
    tiny::Dims dims;
    dims.hidden = shape.hidden, dims.inter = shape.inter, dims.layers = shape.layers, dims.heads = shape.heads;
    dims.kv_heads = shape.kv_heads, dims.head_dim = shape.head_dim, dims.vocab = shape.vocab;
    dims.eps = 1e-6, dims.theta = 1000000.0;
    if (!write_dir.empty()) {
        // Leaves the checkpoint and its settings for a whole train-lora run: --write DIR gives
        // DIR/model.safetensors and DIR/config.json.
        std::filesystem::create_directories(write_dir);
        write_checkpoint(write_dir + "/model.safetensors", shape);
        std::ofstream(write_dir + "/config.json") << tiny::config_json(dims);
        return 0;
    }
    auto dir = std::filesystem::temp_directory_path() / ("lm-train-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "model.safetensors").string();
    write_checkpoint(path, shape);
    auto config = lora_model::Qwen3Config::parse(tiny::config_json(dims));
    if (!config) return std::fprintf(stderr, "%s\n", config.error().message.c_str()), 1;
    auto store = std::make_shared<lora_model::AdapterStore>();
    auto model = lora_model::LoraQwen3::load(path, *config, lora_model::LoraSettings{8, 16.0, 42}, store, 128);
    if (!model) return std::fprintf(stderr, "%s\n", model.error().message.c_str()), 1;
    training::LoraAdam adam(1e-4);
    std::vector<uint32_t> inputs(64), targets(64);
    for (size_t i = 0; i < 64; ++i) inputs[i] = static_cast<uint32_t>(i * 997 % 5000), targets[i] = static_cast<uint32_t>((i + 1) * 997 % 5000);
    std::vector<double> secs;
    for (size_t s = 0; s < steps; ++s) {
        auto start = std::chrono::steady_clock::now();
        auto loss = training::train_step(*model, *store, adam, inputs, targets);
        if (!loss) return std::fprintf(stderr, "%s\n", loss.error().message.c_str()), 1;
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::printf("step %zu: %.2f s (loss %.4f)\n", s + 1, secs.back(), *loss);
        std::fflush(stdout);
    }
    std::vector<double> later(secs.begin() + (secs.size() > 1 ? 1 : 0), secs.end());
    std::sort(later.begin(), later.end());
    std::printf("shape %s threads %zu: %.2f s per step (median)\n", which.c_str(), threads, later[later.size() / 2]);
    std::filesystem::remove_all(dir);
    return 0;
}
