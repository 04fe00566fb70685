// probe: checks the checkpointed loss against the full forward pass and the assembled
// gradients against central finite differences at four fixed adapter elements.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/training.hpp"

namespace zavelo_ai_app {

using namespace lora_model;

// Exponent form with two mantissa decimals, written as "1.23e-7" (no sign or zeros in the exponent).
std::string exp_form(double v) {
    std::string s = strf("%.2e", v);
    // Infinity and NaN print without an exponent, so they are returned unchanged.
    size_t e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    // The sign is already held in neg, so it can be dropped before zeros are stripped: "-07"
    // becomes "07", then "7", and is rejoined as "e-7". The strip stops at one digit, so "+00"
    // ends as "e0".
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + ex;
}

// Runs both checks on the first seq-len tokens of the training text. It reports differences
// without comparing them to a limit, so a large mismatch still ends in success; an error return
// means that a step could not be carried out.
Status cmd_probe(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string train_path = get(opts, "train", "data/train.txt");
    auto seq_len = parse_u64(get(opts, "seq-len", "64"));
    if (!seq_len) return std::unexpected(seq_len.error());
    auto tok = tokenizer::Tokenizer::from_file("models/tokenizer.json");
    if (!tok) return std::unexpected(tok.error());
    auto config = Qwen3Config::read("models/config.json");
    if (!config) return std::unexpected(config.error());
    auto store = std::make_shared<AdapterStore>();
    auto model = LoraQwen3::load("models/model.safetensors", *config, LoraSettings{8, 16.0, 42}, store, 1024);
    if (!model) return std::unexpected(model.error());
    std::printf("probe model loaded rss=%.0f MB\n", static_cast<double>(guard::read_rss_bytes()) / 1e6);
    auto ids = tokenize_file(*tok, train_path);
    if (!ids) return std::unexpected(ids.error());
    uint64_t t = *seq_len;
    // One token more than the window is needed because targets are shifted by one: a length of 64
    // takes 65 tokens.
    if (t == 0 || ids->size() < t + 1) return fail(fmt("{} holds {} tokens; the probe needs {}", train_path, ids->size(), t + 1));
    std::vector<uint32_t> inputs(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(t));
    // Each target is the token after its input: from ids 5, 6, 7 and length 2, inputs are 5, 6 and
    // targets 6, 7.
    std::vector<uint32_t> targets(ids->begin() + 1, ids->begin() + static_cast<std::ptrdiff_t>(t) + 1);

    auto full_logits = model->forward_impl(inputs, true);
    if (!full_logits) return std::unexpected(full_logits.error());
    // Ids are checked against the logit columns before the loss functions receive them as targets.
    for (uint32_t id : targets)
        if (id >= full_logits->cols()) return fail(fmt("target id {} out of range", id));
    double full = cross_entropy(*full_logits, targets);
    auto ckpt = training::checkpointed_loss(*model, inputs, targets);
    if (!ckpt) return std::unexpected(ckpt.error());
    std::printf("PROBE loss_full=%.6f loss_checkpointed=%.6f abs_diff=%s\n", full, *ckpt, exp_form(std::abs(full - *ckpt)).c_str());
    training::LoraAdam adam(0.001);
    // This step uses the optimiser, so the gradients below are taken at updated adapter values,
    // not at the initial ones.
    auto warm = training::train_step_impl(*model, *store, &adam, inputs, targets);
    if (!warm) return std::unexpected(warm.error());
    std::printf("PROBE warmup step loss=%.6f (one Adam step taken)\n", warm->first);
    // No optimiser is passed this time. The comparison holds only if the weights stay as they are
    // here, since the losses below must be measured around the same point as these gradients.
    auto grads = training::train_step_impl(*model, *store, nullptr, inputs, targets);
    if (!grads) return std::unexpected(grads.error());

    struct Point { const char* name; size_t row, col; };
    const Point points[] = {{"l0.q.a", 0, 0}, {"l0.q.b", 0, 0}, {"l13.gate.a", 2, 7}, {"l27.down.b", 3, 2}};
    const float eps = 0.005f;
    // Computed in float and then widened, so the divisor matches the float step rather than an
    // exact 0.01.
    const double divisor = static_cast<double>(2.0f * eps);
    for (const auto& p : points) {
        auto git = grads->second.find(p.name);
        if (git == grads->second.end()) return fail(std::string("no grad for ") + p.name);
        size_t cols = git->second.cols();
        // Elements are stored row by row, so row 2, column 7 sits at 2 * cols + 7.
        double analytic = git->second.data[p.row * cols + p.col];
        Trainable var;
        {
            // The lock covers just the lookup and is released before the loss runs. The handle
            // copied out refers to the stored tensor, so edits through it are what the loss
            // calculation is meant to see.
            std::lock_guard lock(store->mu);
            auto it = store->tensors.find(p.name);
            if (it == store->tensors.end()) return fail(std::string("no var ") + p.name);
            var = it->second;
        }
        std::vector<float> saved = var->data;
        size_t at = p.row * cols + p.col;
        var->data[at] = saved[at] + eps;
        auto plus = training::checkpointed_loss(*model, inputs, targets);
        var->data = saved;
        var->data[at] = saved[at] - eps;
        auto minus = training::checkpointed_loss(*model, inputs, targets);
        // Restored before the results are checked, so a failed loss does not leave the weight
        // shifted, and the next point starts from unshifted values.
        var->data = saved;
        if (!plus || !minus) return std::unexpected((!plus ? plus : minus).error());
        double numeric = (*plus - *minus) / divisor;
        // Scaled by the larger magnitude: 0.0200 against 0.0198 gives 0.0002 / 0.0200, printed as
        // 1.00e-2. The 1e-8 floor makes two zero gradients give 0 instead of dividing by zero.
        double rel = std::abs(analytic - numeric) / std::max({std::abs(analytic), std::abs(numeric), 1e-8});
        std::printf("PROBE_GRAD %s[%zu][%zu] analytic=%.6f numeric=%.6f rel_err=%s\n", p.name, p.row, p.col, analytic, numeric,
                    exp_form(rel).c_str());
        std::fflush(stdout);
    }
    std::printf("probe done rss=%.0f MB\n", static_cast<double>(guard::read_rss_bytes()) / 1e6);
    return {};
}

}  // namespace zavelo_ai_app
