/*
 * Loads a transformer language model from a safetensors checkpoint, optionally attaches low-rank
 * adapters, and runs it for logits, hidden states, greedy generation and loss. Token ids pass
 * through embed_rows, then block_forward layer by layer, then head; forward_impl drives that path,
 * while boundaries keeps the state between layers instead. An adapter tensor is one object shared
 * by a layer and the AdapterStore, so loading a file into the store changes what the model
 * computes. No state is cached between calls: each forward run works on a whole sequence starting
 * at position 0.
 */
#include "zavelo_ai_app/lora_model.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/parallel.hpp"
#include "zavelo_ai_app/safetensors.hpp"

namespace zavelo_ai_app::lora_model {

using kelvarin_core::json::GenericJson;

// ---- configuration ----

Result<Qwen3Config> Qwen3Config::parse(std::string_view json_text) {
    // Repeated keys must survive parsing, because the seen set below is what rejects them.
    auto doc = GenericJson::parse_keeping_duplicates(json_text);
    if (!doc) return fail(doc.error());
    const auto* members = doc->as_object();
    if (!members) return fail("invalid type: expected a JSON object for the model configuration");
    Qwen3Config c;
    struct UField { const char* name; uint64_t* out; };
    const UField unsigned_fields[] = {
        {"hidden_size", &c.hidden_size},           {"intermediate_size", &c.intermediate_size},
        {"num_hidden_layers", &c.num_hidden_layers}, {"num_attention_heads", &c.num_attention_heads},
        {"num_key_value_heads", &c.num_key_value_heads}, {"head_dim", &c.head_dim},
        {"vocab_size", &c.vocab_size}};
    std::set<std::string> seen;
    for (const auto& [key, value] : *members) {
        bool known = key == "rms_norm_eps" || key == "rope_theta" || key == "tie_word_embeddings";
        for (const auto& f : unsigned_fields) known = known || key == f.name;
        // Unrecognised keys are skipped before the duplicate test, so extra settings in the file
        // are accepted, even repeated ones.
        if (!known) continue;
        if (!seen.insert(key).second) return fail(fmt("duplicate field `{}`", key));
        for (const auto& f : unsigned_fields) {
            if (key != f.name) continue;
            auto v = value.as_u64();
            if (!v) return fail(fmt("invalid type for field `{}`: expected an unsigned integer", key));
            *f.out = *v;
        }
        if (key == "rms_norm_eps" || key == "rope_theta") {
            double d;
            const auto& var = value.variant();
            // A whole number arrives as an integer variant, so 1000000 for rope_theta is accepted
            // and widened to 1000000.0.
            if (const auto* u = std::get_if<uint64_t>(&var)) d = static_cast<double>(*u);
            else if (const auto* i = std::get_if<int64_t>(&var)) d = static_cast<double>(*i);
            else if (const auto* f = std::get_if<double>(&var)) d = *f;
            else return fail(fmt("invalid type for field `{}`: expected a number", key));
            (key == "rms_norm_eps" ? c.rms_norm_eps : c.rope_theta) = d;
        }
        if (key == "tie_word_embeddings") {
            const auto* b = std::get_if<bool>(&value.variant());
            if (!b) return fail("invalid type for field `tie_word_embeddings`: expected a boolean");
            c.tie_word_embeddings = *b;
        }
    }
    // tie_word_embeddings is not in this list: it may be absent, and the struct's initial value
    // then stands.
    for (const char* required : {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                                 "num_key_value_heads", "head_dim", "vocab_size", "rms_norm_eps", "rope_theta"}) {
        if (!seen.contains(required)) return fail(fmt("missing field `{}`", required));
    }
    return c;
}

Result<Qwen3Config> Qwen3Config::read(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return parse(*text);
}

// ---- adapters ----

std::vector<float> adapter_init(std::string_view prefix, uint64_t seed, uint64_t rank, uint64_t in_features) {
    // Folds the prefix into a 64-bit hash so that projections with the same seed, rank and width
    // still start from different random states.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char ch : prefix) {
        h ^= ch;
        h *= 0x100000001b3ull;
    }
    // The state depends on the four arguments alone, so the same call gives the same values on
    // every run. Changing this mix or the order of draws below changes every fresh adapter.
    uint64_t state = seed ^ (rank << 32) ^ in_features ^ 0x9e3779b97f4a7c15ull ^ h;
    auto next_unit = [&] {
        // Unsigned arithmetic wraps modulo 2^64 by design. The top 53 bits, scaled by 2^-53, give
        // a double in [0, 1).
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    size_t count = rank * in_features;
    std::vector<float> out(count);
    // Box-Muller transform: each pair of uniform draws yields two normal values, one from the
    // cosine and one from the sine, scaled to a deviation of 0.01. With count 3, j = 0 fills slots
    // 0 and 1, and j = 1 fills slot 2 and drops its sine value.
    for (size_t j = 0; 2 * j < count; ++j) {
        // A draw of 0 would make the logarithm infinite. The floor of 1e-12 caps the radius at
        // about 7.43, so no weight exceeds about 0.075 in size.
        double u1 = std::max(next_unit(), 1e-12);
        double u2 = next_unit();
        double radius = std::sqrt(-2.0 * std::log(u1));
        double angle = 6.283185307179586 * u2;
        out[2 * j] = static_cast<float>(radius * std::cos(angle)) * 0.01f;
        if (2 * j + 1 < count) out[2 * j + 1] = static_cast<float>(radius * std::sin(angle)) * 0.01f;
    }
    return out;
}

Status AdapterStore::save(const std::string& path) const {
    // The lock is held through the file write as well, so the saved tensors belong to one moment
    // as far as other holders of mu are concerned.
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, Tensor>> list;
    for (const auto& [name, t] : tensors) list.emplace_back(name, *t);
    return safetensors::save(path, list);
}

Status AdapterStore::load(const std::string& path) {
    auto file = safetensors::File::open(path);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(mu);
    // Every tensor is checked before any is set, so a file that does not fit changes nothing.
    std::vector<std::pair<Trainable, Tensor>> updates;
    // The store decides what is needed: a tensor missing from the file is an error, while extra
    // tensors in the file are ignored.
    for (const auto& [name, t] : tensors) {
        const auto* raw = file->find(name);
        if (!raw) return fail(fmt("adapter file {} has no tensor {}", path, name));
        if (raw->dtype != "F32" || raw->shape != t->shape) {
            return fail(fmt("adapter tensor {} is {} {}, expected F32 {}", name, raw->dtype,
                                    tensor::shape_text(raw->shape), tensor::shape_text(t->shape)));
        }
        auto value = safetensors::to_f32(*raw);
        if (!value) return std::unexpected(value.error());
        updates.emplace_back(t, std::move(*value));
    }
    // Fills the existing tensor objects rather than replacing the pointers, since the model's
    // layers hold the same pointers and must see the new values.
    for (auto& [target, value] : updates) target->data = std::move(value.data);
    return {};
}

// Adds the sums of all tensors into one number. Opposite changes cancel out, so differing totals
// show that adapters differ, but equal totals do not prove that they match.
double adapter_checksum(const AdapterStore& store) {
    std::lock_guard lock(store.mu);
    double total = 0.0;
    for (const auto& [name, t] : store.tensors) total += static_cast<double>(t->sum());
    return total;
}

// ---- loading ----

namespace {

// The position in these tables is the link to proj_of and norm_of: index 4 is gate in both name
// tables and in proj_of, so any reordering must be made in all of them. The short names also form
// the adapter keys and feed adapter_init, so renaming one breaks saved adapter files and alters
// initial values.
constexpr const char* kProjNames[7] = {"q", "k", "v", "o", "gate", "up", "down"};
constexpr const char* kProjTensors[7] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight",
                                         "self_attn.v_proj.weight", "self_attn.o_proj.weight",
                                         "mlp.gate_proj.weight",    "mlp.up_proj.weight",
                                         "mlp.down_proj.weight"};
constexpr const char* kNormTensors[4] = {"self_attn.q_norm.weight", "self_attn.k_norm.weight",
                                         "input_layernorm.weight", "post_attention_layernorm.weight"};

// The index must be 0 to 6; it is not checked.
LoraLinear* proj_of(Block& b, int i) {
    LoraLinear* all[7] = {&b.q_proj, &b.k_proj, &b.v_proj, &b.o_proj, &b.gate_proj, &b.up_proj, &b.down_proj};
    return all[i];
}
// The const_cast only lets both overloads share one table; the pointer goes back out as const and
// nothing is written through it here.
const LoraLinear* proj_of(const Block& b, int i) { return proj_of(const_cast<Block&>(b), i); }
// Follows the order of kNormTensors, with an index from 0 to 3.
Tensor* norm_of(Block& b, int i) {
    Tensor* all[4] = {&b.q_norm, &b.k_norm, &b.input_layernorm, &b.post_attention_layernorm};
    return all[i];
}

Result<Tensor> read_f32(const safetensors::File& file, const std::string& name) {
    if (!file.has(name)) return fail("missing tensor " + name);
    auto t = file.f32(name);
    if (!t) return std::unexpected(std::move(t.error()).context("upcast " + name));
    return t;
}

}  // namespace

// Builds the whole model or returns the first error. Adapters are attached only when both settings
// and a store are given. max_positions fixes the size of the rotation tables and with it the
// longest sequence the model accepts later.
Result<LoraQwen3> LoraQwen3::load(const std::string& model_path, const Qwen3Config& config,
                                  const std::optional<LoraSettings>& settings,
                                  const std::shared_ptr<AdapterStore>& store, size_t max_positions) {
    auto file = safetensors::File::open(model_path);
    if (!file) return std::unexpected(file.error());
    LoraQwen3 m;
    m.config = config;
    m.max_positions = max_positions;
    auto embed = read_f32(*file, "model.embed_tokens.weight");
    if (!embed) return std::unexpected(embed.error());
    if (embed->shape.size() != 2) return fail("model.embed_tokens.weight is not two-dimensional");
    m.embed = std::move(*embed);
    bool adapters = settings.has_value() && store != nullptr;
    for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
        std::string p = fmt("model.layers.{}.", i);
        Block block;
        for (int j = 0; j < 7; ++j) {
            std::string name = p + kProjTensors[j];
            if (!file->has(name)) return fail("missing tensor " + name);
            auto w = file->matrix(name);
            if (!w) return std::unexpected(w.error());
            LoraLinear& lin = *proj_of(block, j);
            // The checkpoint stores [out, in]. Turning it to [in, out] lets forward multiply rows
            // of x by it directly; merged_state_dict turns it back.
            lin.weight = w->transposed();
            if (adapters) {
                uint64_t r = settings->rank;
                // Must come before the division by r that sets the scale below.
                if (r == 0) return fail("LoRA rank must be at least 1");
                std::string prefix = fmt("l{}.{}", i, kProjNames[j]);
                size_t in = lin.in_features(), out = lin.out_features();
                // a is [r, in] with small random values and b is [out, r] with zeros. Their
                // product is zero, so a fresh adapter leaves the base model's output unchanged.
                lin.a = std::make_shared<Tensor>(std::vector<size_t>{r, in}, adapter_init(prefix, settings->seed, r, in));
                lin.b = std::make_shared<Tensor>(Tensor::zeros({out, r}));
                {
                    // Registers the same objects the layer holds, under keys such as l0.q.a and
                    // l0.q.b. An entry already stored under that key is replaced.
                    std::lock_guard lock(store->mu);
                    store->tensors[prefix + ".a"] = lin.a;
                    store->tensors[prefix + ".b"] = lin.b;
                }
                // With alpha 16 and rank 8 the adapter's contribution is multiplied by 2.
                lin.scale = settings->alpha / static_cast<double>(r);
            }
        }
        for (int j = 0; j < 4; ++j) {
            auto t = read_f32(*file, p + kNormTensors[j]);
            if (!t) return std::unexpected(t.error());
            *norm_of(block, j) = std::move(*t);
        }
        m.blocks.push_back(std::move(block));
    }
    auto norm = read_f32(*file, "model.norm.weight");
    if (!norm) return std::unexpected(norm.error());
    m.norm = std::move(*norm);

    // One row of cosines and one of sines per position, worked out once here so that apply_rope
    // only looks them up.
    size_t d = config.head_dim;
    m.cos = Tensor::zeros({max_positions, d});
    m.sin = Tensor::zeros({max_positions, d});
    if (d >= 2) {
        float theta = static_cast<float>(config.rope_theta);
        size_t half = d / 2;
        for (size_t pos = 0; pos < max_positions; ++pos) {
            for (size_t i = 0; i < half; ++i) {
                // The frequency falls as i grows. With d = 4 and theta = 10000, i = 0 gives 1 and
                // i = 1 gives 0.01, so position 3 has angles 3 and 0.03.
                float inv_freq = std::pow(theta, -static_cast<float>(2 * i) / static_cast<float>(d));
                float angle = static_cast<float>(pos) * inv_freq;
                // Each angle is written twice, half a row apart, because apply_rope rotates
                // element i together with element i + half.
                m.cos.data[pos * d + i] = m.cos.data[pos * d + i + half] = std::cos(angle);
                m.sin.data[pos * d + i] = m.sin.data[pos * d + i + half] = std::sin(angle);
            }
        }
    }
    return m;
}

// ---- forward ----

Result<Tensor> LoraLinear::forward(const Tensor& x, bool /*train*/) const {
    size_t t = x.rows(), in = in_features(), out = out_features();
    // matmul gets bare pointers and sizes, so a wrong width has to be caught here.
    if (x.cols() != in) {
        return fail(fmt("shape mismatch in matmul, lhs: {}, rhs: [{}, {}]", tensor::shape_text(x.shape), in, out));
    }
    // The float copy lives only for this call; the layer itself keeps the weight in its stored
    // form.
    Tensor w = weight.to_f32();
    Tensor y = Tensor::zeros({t, out});
    tensor::matmul(x.data.data(), w.data.data(), y.data.data(), t, in, out);
    if (a && b) {
        size_t r = a->shape[0];
        std::vector<float> u(t * r), v(t * out);
        // Going through the narrow [t, r] result first avoids forming the full out by in product
        // of b and a on each call.
        tensor::matmul_bt(x.data.data(), a->data.data(), u.data(), t, in, r);
        tensor::matmul_bt(u.data(), b->data.data(), v.data(), t, r, out);
        float s = static_cast<float>(scale);
        for (size_t i = 0; i < y.data.size(); ++i) y.data[i] += v[i] * s;
    }
    return y;
}

// Normalises each run of n values by its root mean square, where n is the length of the weight,
// not the width of x. A weight as long as one head therefore normalises every head separately. The
// size of x must be a multiple of n. For the pair 3, 4 with eps near 0 the mean square is 12.5 and
// the divisor about 3.54, giving about 0.85 and 1.13 before the weight is applied.
Tensor rms_norm(const Tensor& x, const Tensor& weight, double eps) {
    size_t n = weight.numel();
    Tensor out(x.shape, std::vector<float>(x.numel()));
    float e = static_cast<float>(eps);
    for (size_t row = 0; row * n < x.numel(); ++row) {
        const float* xr = x.data.data() + row * n;
        float ms = 0.0f;
        for (size_t i = 0; i < n; ++i) ms += xr[i] * xr[i];
        ms /= static_cast<float>(n);
        // Adding a positive eps inside the root keeps a run of zeros from being divided by zero.
        float denom = std::sqrt(ms + e);
        for (size_t i = 0; i < n; ++i) out.data[row * n + i] = xr[i] / denom * weight.data[i];
    }
    return out;
}

// x is [t, heads * D] (row t holds every head); positions are 0..t-1.
Result<Tensor> LoraQwen3::apply_rope(const Tensor& x, size_t heads, size_t t) const {
    size_t d = config.head_dim, half = d / 2;
    // The tables have max_positions rows, so a longer sequence would read past their end.
    if (t > max_positions) return fail(fmt("sequence length {} exceeds max_positions {}", t, max_positions));
    Tensor out = x;
    for (size_t pos = 0; pos < t; ++pos) {
        const float* c = cos.data.data() + pos * d;
        const float* s = sin.data.data() + pos * d;
        for (size_t h = 0; h < heads; ++h) {
            const float* xr = x.data.data() + (pos * heads + h) * d;
            float* o = out.data.data() + (pos * heads + h) * d;
            for (size_t i = 0; i < d; ++i) {
                // Elements i and i + half form a plane that is turned by the position's angle.
                // With d = 4, o[0] = x0·cos − x2·sin and o[2] = x2·cos + x0·sin.
                float rotated = i < half ? -xr[i + half] : xr[i - half];
                o[i] = xr[i] * c[i] + rotated * s[i];
            }
        }
    }
    return out;
}

// Runs one layer: normalise, attend and add to x, then normalise, apply the gated feed-forward
// part and add again. The result has the shape of x, so layers can be chained.
Result<Tensor> LoraQwen3::block_forward(size_t layer, const Tensor& x, bool train) const {
    if (layer >= blocks.size()) return fail(fmt("layer {} out of range ({} layers)", layer, blocks.size()));
    size_t t = x.rows();
    if (t > max_positions) return fail(fmt("sequence length {} exceeds max_positions {}", t, max_positions));
    if (config.num_key_value_heads == 0) return fail("num_key_value_heads is 0");
    size_t H = config.num_attention_heads, K = config.num_key_value_heads, D = config.head_dim;
    // Each key/value head serves the same number of query heads. With H = 16 and K = 8, n_rep is
    // 2: query heads 0 and 1 use key/value head 0, and head 15 uses head 7.
    if (H % K != 0) return fail(fmt("cannot group {} query heads over {} key/value heads", H, K));
    size_t n_rep = H / K;
    const Block& b = blocks[layer];
    double eps = config.rms_norm_eps;

    Tensor a = rms_norm(x, b.input_layernorm, eps);
    auto q = b.q_proj.forward(a, train);
    if (!q) return q;
    auto k = b.k_proj.forward(a, train);
    if (!k) return k;
    auto v = b.v_proj.forward(a, train);
    if (!v) return v;
    // The attention loops below index raw memory from H, K and D, so the actual widths must match
    // the configuration first. Norm weights of length D are also what makes rms_norm work head by
    // head.
    if (q->cols() != H * D || k->cols() != K * D || v->cols() != K * D || b.q_norm.numel() != D ||
        b.k_norm.numel() != D) {
        return fail(fmt("cannot reshape projections to {} x {} query and {} x {} key/value heads", H, D, K, D));
    }
    // Only queries and keys are normalised and rotated. Values are used as projected, so position
    // affects the attention weights and not the content being mixed.
    Tensor qn = rms_norm(*q, b.q_norm, eps), kn = rms_norm(*k, b.k_norm, eps);
    auto qr = apply_rope(qn, H, t);
    if (!qr) return qr;
    auto kr = apply_rope(kn, K, t);
    if (!kr) return kr;

    Tensor o = Tensor::zeros({t, H * D});
    // Keeps scores from growing with the head width; for D = 64 the factor is 0.125.
    float inv_sqrt = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
    // Workers get separate ranges of heads, and head h writes only its own D columns in each row
    // of o, so no lock is needed. The scores buffer is created inside the body so that each range
    // has its own.
    parallel::parallel_for(H, [&](size_t hb, size_t he) {
        std::vector<float> scores(t);
        for (size_t h = hb; h < he; ++h) {
            size_t kvh = h / n_rep;
            for (size_t i = 0; i < t; ++i) {
                const float* qi = qr->data.data() + (i * H + h) * D;
                float mx = -std::numeric_limits<float>::infinity();
                // Stopping at j = i is the causal mask: a token attends to itself and to earlier
                // tokens, never to later ones.
                for (size_t j = 0; j <= i; ++j) {
                    const float* kj = kr->data.data() + (j * K + kvh) * D;
                    float s = 0.0f;
                    for (size_t e = 0; e < D; ++e) s += qi[e] * kj[e];
                    scores[j] = s * inv_sqrt;
                    mx = std::max(mx, scores[j]);
                }
                float total = 0.0f;
                for (size_t j = 0; j <= i; ++j) {
                    // Subtracting the maximum makes the largest term exp(0) = 1, so nothing
                    // overflows and total is at least 1. Scores 2 and 0 become 1 and about 0.135,
                    // giving weights of about 0.88 and 0.12.
                    scores[j] = std::exp(scores[j] - mx);
                    total += scores[j];
                }
                float* oi = o.data.data() + (i * H + h) * D;
                for (size_t j = 0; j <= i; ++j) {
                    float p = scores[j] / total;
                    const float* vj = v->data.data() + (j * K + kvh) * D;
                    // Adds into o, which relies on o having been created with zeros.
                    for (size_t e = 0; e < D; ++e) oi[e] += p * vj[e];
                }
            }
        }
    });
    auto attn = b.o_proj.forward(o, train);
    if (!attn) return attn;
    Tensor h = x;
    for (size_t i = 0; i < h.data.size(); ++i) h.data[i] += attn->data[i];

    // Takes h, which already includes the attention output, not the original x.
    Tensor m = rms_norm(h, b.post_attention_layernorm, eps);
    auto g = b.gate_proj.forward(m, train);
    if (!g) return g;
    auto u = b.up_proj.forward(m, train);
    if (!u) return u;
    Tensor z = *g;
    for (size_t i = 0; i < z.data.size(); ++i) {
        float gv = g->data[i];
        // The gate passes through g·sigmoid(g) before scaling the up projection: 0 stays 0 and 1
        // becomes about 0.73. For a large negative gate the exponential becomes infinite and the
        // quotient goes to zero, not NaN.
        z.data[i] = gv / (1.0f + std::exp(-gv)) * u->data[i];
    }
    auto down = b.down_proj.forward(z, train);
    if (!down) return down;
    for (size_t i = 0; i < h.data.size(); ++i) h.data[i] += down->data[i];
    return h;
}

Result<Tensor> LoraQwen3::embed_rows(const std::vector<TokenId>& ids) const {
    // Later steps count on at least one row; generate_greedy reads row ids.size() - 1.
    if (ids.empty()) return fail("empty token sequence");
    size_t hidden = embed.cols();
    Tensor e = Tensor::zeros({ids.size(), hidden});
    for (size_t i = 0; i < ids.size(); ++i) {
        // The copy below does no bounds check of its own.
        if (ids[i] >= embed.rows()) {
            return fail(fmt("token id {} out of range for an embedding of {} rows", ids[i], embed.rows()));
        }
        std::copy_n(embed.data.begin() + static_cast<std::ptrdiff_t>(ids[i] * hidden), hidden,
                    e.data.begin() + static_cast<std::ptrdiff_t>(i * hidden));
    }
    return e;
}

// Applies the final norm, then takes the dot product of each position with every embedding row, so
// the embedding matrix doubles as the output projection. The result is [t, vocab].
Result<Tensor> LoraQwen3::head(const Tensor& h) const {
    Tensor n = rms_norm(h, norm, config.rms_norm_eps);
    size_t t = n.rows(), hidden = n.cols(), vocab = embed.rows();
    if (hidden != embed.cols()) return fail("hidden width does not match the embedding");
    Tensor logits = Tensor::zeros({t, vocab});
    tensor::matmul_bt(n.data.data(), embed.data.data(), logits.data.data(), t, hidden, vocab);
    return logits;
}

// Returns logits for every position, not just the last; row i scores the token that follows
// ids[i].
Result<Tensor> LoraQwen3::forward_impl(const std::vector<TokenId>& ids, bool train) const {
    if (ids.size() > max_positions) {
        return fail(fmt("sequence length {} exceeds max_positions {}", ids.size(), max_positions));
    }
    auto x = embed_rows(ids);
    if (!x) return x;
    for (size_t l = 0; l < blocks.size(); ++l) {
        x = block_forward(l, *x, train);
        if (!x) return x;
    }
    return head(*x);
}

// Stops short of the vocabulary projection: the last layer's output with the final norm applied,
// one row per token.
Result<Tensor> LoraQwen3::hidden(const std::vector<TokenId>& ids) const {
    auto all = boundaries(ids);
    if (!all) return std::unexpected(all.error());
    return rms_norm(all->back(), norm, config.rms_norm_eps);
}

// Returns one tensor more than there are layers. Entry 0 holds the embeddings and entry l + 1 the
// output of layer l, all without the final norm. Every entry stays in memory at once.
Result<std::vector<Tensor>> LoraQwen3::boundaries(const std::vector<TokenId>& ids) const {
    if (ids.size() > max_positions) {
        return fail(fmt("sequence length {} exceeds max_positions {}", ids.size(), max_positions));
    }
    auto x = embed_rows(ids);
    if (!x) return std::unexpected(x.error());
    std::vector<Tensor> out{*x};
    for (size_t l = 0; l < blocks.size(); ++l) {
        auto next = block_forward(l, out.back(), false);
        if (!next) return std::unexpected(next.error());
        out.push_back(std::move(*next));
    }
    return out;
}

// Produces float tensors under the checkpoint's names with each adapter folded in as W +
// scale·b·a. This matches forward up to rounding, because (x·aᵀ)·bᵀ equals x·(b·a)ᵀ.
Result<std::vector<std::pair<std::string, Tensor>>> LoraQwen3::merged_state_dict() const {
    std::vector<std::pair<std::string, Tensor>> out;
    out.emplace_back("model.embed_tokens.weight", embed);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::string p = fmt("model.layers.{}.", i);
        const Block& b = blocks[i];
        for (int j = 0; j < 7; ++j) {
            const LoraLinear& lin = *proj_of(b, j);
            // The stored [in, out] matrix goes back to the checkpoint's [out, in] layout.
            tensor::StoredMatrix back = lin.weight.transposed();
            Tensor w = back.to_f32();
            if (lin.a && lin.b) {
                size_t out_f = lin.out_features(), in_f = lin.in_features(), r = lin.a->shape[0];
                std::vector<float> ba(out_f * in_f);
                // [out, r] times [r, in] gives [out, in], the layout w has after being turned
                // back, so the two can be added element by element.
                tensor::matmul(lin.b->data.data(), lin.a->data.data(), ba.data(), out_f, r, in_f);
                float s = static_cast<float>(lin.scale);
                for (size_t e = 0; e < ba.size(); ++e) w.data[e] += s * ba[e];
            }
            out.emplace_back(p + kProjTensors[j], std::move(w));
        }
        out.emplace_back(p + kNormTensors[0], b.q_norm);
        out.emplace_back(p + kNormTensors[1], b.k_norm);
        out.emplace_back(p + kNormTensors[2], b.input_layernorm);
        out.emplace_back(p + kNormTensors[3], b.post_attention_layernorm);
    }
    out.emplace_back("model.norm.weight", norm);
    return out;
}

// ---- generation and loss ----

namespace {
TokenId argmax_row(const Tensor& logits, size_t row) {
    size_t n = logits.cols();
    const float* r = logits.data.data() + row * n;
    size_t best = 0;
    for (size_t i = 1; i < n; ++i) {
        if (r[i] > r[best]) best = i;  // strict: ties keep the lower id
    }
    return static_cast<TokenId>(best);
}
}  // namespace

// Appends the highest-scoring token until a stop id appears or max_new is reached. Every step
// reruns the whole sequence, so steps get slower as it grows. With max_positions 12 and a prompt
// of 10, three steps run at lengths 10, 11 and 12; a fourth would fail, and the error then
// replaces the tokens found so far.
Result<std::vector<TokenId>> generate_greedy(const LoraQwen3& model, const std::vector<TokenId>& prompt_ids,
                                             uint64_t max_new, const std::vector<TokenId>& stop_ids,
                                             const guard::ResourceGuard& guard) {
    std::vector<TokenId> ids = prompt_ids, out;
    for (uint64_t step = 0; step < max_new; ++step) {
        // Checked once per token, so a limit takes effect between steps and not in the middle of
        // one.
        if (auto ok = guard.check(); !ok) return std::unexpected(ok.error());
        auto logits = model.forward_impl(ids, false);
        if (!logits) return std::unexpected(logits.error());
        TokenId next = argmax_row(*logits, ids.size() - 1);
        out.push_back(next);
        // The test comes after the push, so a stop id is the last element of the result and
        // callers must expect it there.
        if (std::find(stop_ids.begin(), stop_ids.end(), next) != stop_ids.end()) return out;
        ids.push_back(next);
    }
    return out;
}

// Mean negative log-probability of the targets, where row i of logits is scored against
// targets[i]. targets must not be empty and each id must be below the column count; eval_loss
// ensures both. Four equal logits give s = 4 and a loss of ln 4, about 1.386.
float cross_entropy(const Tensor& logits, const std::vector<TokenId>& targets) {
    size_t n = logits.cols();
    float total = 0.0f;
    for (size_t row = 0; row < targets.size(); ++row) {
        const float* r = logits.data.data() + row * n;
        float mx = -std::numeric_limits<float>::infinity();
        // Taking out the maximum keeps exp from overflowing; it cancels in the line that adds to
        // total.
        for (size_t i = 0; i < n; ++i) mx = std::max(mx, r[i]);
        float s = 0.0f;
        for (size_t i = 0; i < n; ++i) s += std::exp(r[i] - mx);
        total += -(r[targets[row]] - mx - std::log(s));
    }
    return total / static_cast<float>(targets.size());
}

Result<std::pair<double, uint64_t>> eval_loss(const LoraQwen3& model, const std::vector<TokenId>& tokens,
                                              uint64_t seq_len) {
    // A window needs one token more than seq_len because targets are the inputs shifted by one.
    // With seq_len 4 and 12 tokens there are two windows of 5; the first feeds tokens 0 to 3 and
    // scores 1 to 4, and the last two tokens are left out.
    uint64_t w = seq_len + 1;
    if (seq_len == 0 || tokens.size() < w) return fail(fmt("token stream too short for seq_len {}", seq_len));
    uint64_t n = tokens.size() / w;
    double total = 0.0;
    uint64_t count = 0;
    for (uint64_t k = 0; k < n; ++k) {
        auto first = tokens.begin() + static_cast<std::ptrdiff_t>(k * w);
        std::vector<TokenId> inputs(first, first + static_cast<std::ptrdiff_t>(seq_len));
        std::vector<TokenId> targets(first + 1, first + static_cast<std::ptrdiff_t>(w));
        auto logits = model.forward_impl(inputs, false);
        if (!logits) return std::unexpected(logits.error());
        // embed_rows has checked the inputs, but the last target of a window is not among them,
        // and cross_entropy indexes by target without a check.
        for (TokenId t : targets) {
            if (t >= logits->cols()) return fail(fmt("target id {} out of range", t));
        }
        // Turns the window's mean back into a sum, so that the final division gives the mean per
        // token.
        total += static_cast<double>(seq_len) * static_cast<double>(cross_entropy(*logits, targets));
        count += seq_len;
    }
    return std::pair{total / static_cast<double>(count), count};
}

}  // namespace zavelo_ai_app::lora_model
