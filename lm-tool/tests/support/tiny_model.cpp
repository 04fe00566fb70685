/*
 * Makes random weights for a tiny Qwen3, saves them in the safetensors format and computes
 * reference logits with plain double-precision loops. The functions share tensor names as keys, so
 * a name changed in make_weights must change in reference_logits too. write_model returns the
 * weights as rounded by storage; those are the ones to pass to reference_logits when comparing
 * with a run on the saved file. Adapters are optional and enter only through project.
 */
#include "support/tiny_model.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace tiny {

namespace {

// Rounds to nearest, with ties going to an even last bit. The added bit decides the tie:
// 0x3F808000 stays at 0x3F80, while 0x3F818000 carries up to 0x3F82.
uint16_t to_bf16(float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    return static_cast<uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}
double from_bf16(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }

// The order matters: make_weights pairs these rows with its shapes by index, and reference_logits
// picks them by number.
const char* kProj[7][2] = {{"self_attn.q_proj.weight", "q"}, {"self_attn.k_proj.weight", "k"},
                           {"self_attn.v_proj.weight", "v"}, {"self_attn.o_proj.weight", "o"},
                           {"mlp.gate_proj.weight", "gate"}, {"mlp.up_proj.weight", "up"},
                           {"mlp.down_proj.weight", "down"}};

using Mat = std::vector<std::vector<double>>;

// x [T][in] times W^T where W is [out][in] (flattened), plus the adapter term.
Mat project(const Mat& x, const std::vector<double>& w, size_t out, size_t in, const Adapters& ad,
            const std::string& prefix, size_t rank, double scale) {
    Mat y(x.size(), std::vector<double>(out, 0.0));
    // The adapter term needs both halves; if either key is absent, the result is the plain
    // projection.
    auto a = ad.find(prefix + ".a"), b = ad.find(prefix + ".b");
    for (size_t t = 0; t < x.size(); ++t) {
        for (size_t o = 0; o < out; ++o) {
            double s = 0;
            for (size_t i = 0; i < in; ++i) s += x[t][i] * w[o * in + i];
            if (a != ad.end() && b != ad.end()) {
                // Low-rank update: the input goes through a, laid out [rank][in], to one number
                // per rank, then through b, laid out [out][rank], and is scaled.
                for (size_t r = 0; r < rank; ++r) {
                    double u = 0;
                    for (size_t i = 0; i < in; ++i) u += x[t][i] * a->second[r * in + i];
                    s += scale * u * b->second[o * rank + r];
                }
            }
            y[t][o] = s;
        }
    }
    return y;
}

// Root-mean-square normalisation in place. Each row is cut into pieces of `width`, which must
// divide its length, and all pieces share one weight vector; that is how one call normalises each
// attention head separately. With width 2, unit weights and a negligible eps, [3, 4] has mean
// square 12.5 and becomes about [0.85, 1.13].
void norm_rows(Mat& x, size_t width, const std::vector<double>& weight, double eps) {
    for (auto& row : x) {
        for (size_t start = 0; start < row.size(); start += width) {
            double ms = 0;
            for (size_t i = 0; i < width; ++i) ms += row[start + i] * row[start + i];
            ms /= static_cast<double>(width);
            for (size_t i = 0; i < width; ++i) row[start + i] = row[start + i] / std::sqrt(ms + eps) * weight[i];
        }
    }
}

// Rotates element i together with i + half, not with its neighbour, by an angle that grows with
// the position; position 0 stays unchanged. For d = 64 and theta = 1000000, pair 0 turns 1 radian
// per position and pair 16 turns 0.001.
void rope(Mat& x, size_t heads, size_t d, double theta) {
    size_t half = d / 2;
    for (size_t p = 0; p < x.size(); ++p) {
        for (size_t h = 0; h < heads; ++h) {
            double* v = x[p].data() + h * d;
            for (size_t i = 0; i < half; ++i) {
                double angle = static_cast<double>(p) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
                // Both old values are saved first, since each result needs the two of them.
                double a = v[i], b = v[i + half];
                v[i] = a * std::cos(angle) - b * std::sin(angle);
                v[i + half] = b * std::cos(angle) + a * std::sin(angle);
            }
        }
    }
}

}  // namespace

Weights make_weights(const Dims& d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Weights w;
    w.dims = d;
    // Every tensor draws from the same generator, so a seed gives the same weights only while the
    // order of these calls stays the same.
    auto add = [&](const std::string& name, std::vector<size_t> shape, double sd, double mean) {
        size_t n = 1;
        for (size_t s : shape) n *= s;
        std::vector<double> v(n);
        for (auto& x : v) x = mean + sd * normal(rng);
        w.tensors[name] = {shape, v};
    };
    add("model.embed_tokens.weight", {d.vocab, d.hidden}, 0.5, 0);
    for (size_t l = 0; l < d.layers; ++l) {
        std::string p = "model.layers." + std::to_string(l) + ".";
        size_t qo = d.heads * d.head_dim, kvo = d.kv_heads * d.head_dim;
        size_t shapes[7][2] = {{qo, d.hidden}, {kvo, d.hidden}, {kvo, d.hidden}, {d.hidden, qo},
                               {d.inter, d.hidden}, {d.inter, d.hidden}, {d.hidden, d.inter}};
        for (int j = 0; j < 7; ++j) add(p + kProj[j][0], {shapes[j][0], shapes[j][1]}, 0.3, 0);
        // Norm weights scatter around 1, so normalised values keep roughly unit size; the other
        // tensors are centred on 0.
        add(p + "self_attn.q_norm.weight", {d.head_dim}, 0.1, 1);
        add(p + "self_attn.k_norm.weight", {d.head_dim}, 0.1, 1);
        add(p + "input_layernorm.weight", {d.hidden}, 0.1, 1);
        add(p + "post_attention_layernorm.weight", {d.hidden}, 0.1, 1);
    }
    add("model.norm.weight", {d.hidden}, 0.1, 1);
    return w;
}

std::string config_json(const Dims& d) {
    char buf[512];
    // snprintf cuts the text off at 511 characters, so added keys may need a larger buffer. The
    // tied embeddings declared here match reference_logits, which reuses the embedding matrix for
    // its output.
    std::snprintf(buf, sizeof buf,
                  "{\"architectures\":[\"Qwen3ForCausalLM\"],\"hidden_size\":%zu,\"intermediate_size\":%zu,"
                  "\"num_hidden_layers\":%zu,\"num_attention_heads\":%zu,\"num_key_value_heads\":%zu,"
                  "\"head_dim\":%zu,\"vocab_size\":%zu,\"rms_norm_eps\":%g,\"rope_theta\":%.1f,"
                  "\"tie_word_embeddings\":true,\"torch_dtype\":\"bfloat16\"}",
                  d.hidden, d.inter, d.layers, d.heads, d.kv_heads, d.head_dim, d.vocab, d.eps, d.theta);
    return buf;
}

Weights write_model(const std::string& path, const Weights& w, bool bf16_projections) {
    // Works on a copy, so the caller's weights keep their full precision.
    Weights stored = w;
    std::string header = "{";
    std::string data;
    bool first = true;
    for (auto& [name, entry] : stored.tensors) {
        // Matches the seven projections of each layer by name; the embedding and the norms stay
        // F32 even when bf16 is requested.
        bool bf16 = bf16_projections && name.find("_proj.") != std::string::npos;
        size_t begin = data.size();
        for (auto& v : entry.second) {
            if (bf16) {
                uint16_t h = to_bf16(static_cast<float>(v));
                // Replaces the value by what a reader will get back, so the returned weights match
                // the file exactly.
                v = from_bf16(h);
                data.append(reinterpret_cast<const char*>(&h), 2);
            } else {
                float f = static_cast<float>(v);
                v = f;
                data.append(reinterpret_cast<const char*>(&f), 4);
            }
        }
        std::string shape;
        for (size_t s : entry.first) shape += (shape.empty() ? "" : ",") + std::to_string(s);
        // Offsets are relative to the start of the data section, so the header can be built before
        // its own length is known.
        header += std::string(first ? "" : ",") + "\"" + name + "\":{\"dtype\":\"" + (bf16 ? "BF16" : "F32") +
                  "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(begin) + "," +
                  std::to_string(data.size()) + "]}";
        first = false;
    }
    // The leading comma relies on at least one tensor having been written before it.
    header += ",\"__metadata__\":{\"format\":\"pt\"}}";
    std::ofstream out(path, std::ios::binary);
    // The format starts with the header length as a 64-bit little-endian number, followed by the
    // JSON and then the raw data.
    uint64_t n = header.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header << data;
    if (!out) throw std::runtime_error("cannot write " + path);
    return stored;
}

std::string make_scratch_dir(const std::string& tag) {
    // The process id keeps parallel test processes apart. Within one process, a second call with
    // the same tag deletes what the first one left there.
    auto base = std::filesystem::temp_directory_path() / ("lmtool-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    return base.string();
}

// Returns one row of vocabulary scores per input position. Ids must be below d.vocab, since they
// index the embedding directly.
std::vector<std::vector<double>> reference_logits(const Weights& w, const std::vector<uint32_t>& ids,
                                                  const Adapters& ad, size_t rank, double scale) {
    const Dims& d = w.dims;
    // Lookup uses at(), so a missing tensor name throws instead of yielding an empty vector.
    auto T = [&](const std::string& n) -> const std::vector<double>& { return w.tensors.at(n).second; };
    // Key and value heads are shared by groups of query heads, so H must be a multiple of K.
    size_t H = d.heads, K = d.kv_heads, D = d.head_dim, n_rep = H / K;
    Mat x(ids.size(), std::vector<double>(d.hidden));
    for (size_t t = 0; t < ids.size(); ++t)
        for (size_t i = 0; i < d.hidden; ++i) x[t][i] = T("model.embed_tokens.weight")[ids[t] * d.hidden + i];
    for (size_t l = 0; l < d.layers; ++l) {
        std::string p = "model.layers." + std::to_string(l) + ".";
        std::string a = "l" + std::to_string(l) + ".";
        // Normalises a copy; x itself carries the residual sum to which attention and feed-forward
        // results are added.
        Mat hn = x;
        norm_rows(hn, d.hidden, T(p + "input_layernorm.weight"), d.eps);
        Mat q = project(hn, T(p + kProj[0][0]), H * D, d.hidden, ad, a + "q", rank, scale);
        Mat k = project(hn, T(p + kProj[1][0]), K * D, d.hidden, ad, a + "k", rank, scale);
        Mat v = project(hn, T(p + kProj[2][0]), K * D, d.hidden, ad, a + "v", rank, scale);
        // Queries and keys are normalised per head before the rotation, which is why the width is
        // D and not the full row.
        norm_rows(q, D, T(p + "self_attn.q_norm.weight"), d.eps);
        norm_rows(k, D, T(p + "self_attn.k_norm.weight"), d.eps);
        rope(q, H, D, d.theta);
        rope(k, K, D, d.theta);
        Mat o(ids.size(), std::vector<double>(H * D, 0.0));
        for (size_t h = 0; h < H; ++h) {
            // With H = 4 and K = 2, query heads 0 and 1 read group 0, and heads 2 and 3 read group
            // 1.
            size_t g = h / n_rep;
            for (size_t i = 0; i < ids.size(); ++i) {
                // Only positions 0 to i take part, which makes the attention causal without a
                // mask.
                std::vector<double> s(i + 1);
                double mx = -1e300, total = 0;
                for (size_t j = 0; j <= i; ++j) {
                    double dot = 0;
                    for (size_t e = 0; e < D; ++e) dot += q[i][h * D + e] * k[j][g * D + e];
                    s[j] = dot / std::sqrt(static_cast<double>(D));
                    mx = std::max(mx, s[j]);
                }
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow.
                // Each score is overwritten by its exponential while the sum is built, and the
                // division by total follows below.
                for (auto& z : s) total += (z = std::exp(z - mx));
                for (size_t j = 0; j <= i; ++j)
                    for (size_t e = 0; e < D; ++e) o[i][h * D + e] += s[j] / total * v[j][g * D + e];
            }
        }
        Mat attn = project(o, T(p + kProj[3][0]), d.hidden, H * D, ad, a + "o", rank, scale);
        for (size_t t = 0; t < x.size(); ++t)
            for (size_t i = 0; i < d.hidden; ++i) x[t][i] += attn[t][i];
        Mat m = x;
        norm_rows(m, d.hidden, T(p + "post_attention_layernorm.weight"), d.eps);
        Mat gate = project(m, T(p + kProj[4][0]), d.inter, d.hidden, ad, a + "gate", rank, scale);
        Mat up = project(m, T(p + kProj[5][0]), d.inter, d.hidden, ad, a + "up", rank, scale);
        // x / (1 + e^-x) is the SiLU activation; the result is multiplied by the up projection and
        // reuses gate as storage.
        for (size_t t = 0; t < x.size(); ++t)
            for (size_t i = 0; i < d.inter; ++i) gate[t][i] = gate[t][i] / (1 + std::exp(-gate[t][i])) * up[t][i];
        Mat down = project(gate, T(p + kProj[6][0]), d.hidden, d.inter, ad, a + "down", rank, scale);
        for (size_t t = 0; t < x.size(); ++t)
            for (size_t i = 0; i < d.hidden; ++i) x[t][i] += down[t][i];
    }
    norm_rows(x, d.hidden, T("model.norm.weight"), d.eps);
    std::vector<std::vector<double>> logits(ids.size(), std::vector<double>(d.vocab));
    for (size_t t = 0; t < ids.size(); ++t)
        for (size_t vv = 0; vv < d.vocab; ++vv) {
            double s = 0;
            // The embedding matrix serves as the output matrix: each score is the dot product of
            // the final state with one token's row.
            for (size_t i = 0; i < d.hidden; ++i) s += x[t][i] * T("model.embed_tokens.weight")[vv * d.hidden + i];
            logits[t][vv] = s;
        }
    return logits;
}

}  // namespace tiny
