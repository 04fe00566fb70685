// train-lora: LoRA fine-tuning with evaluation checks, best checkpoint, early stop, the
// save/reload check, resume steps, the verbatim-overlap report and the summary line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "commands.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "zavelo_ai_app/abstain.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/json_text.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/rag.hpp"
#include "zavelo_ai_app/training.hpp"

namespace zavelo_ai_app {

using kelvarin_core::json::GenericJson;
using namespace lora_model;
using training::LoraAdam;

namespace {

// Trains LoRA adapters on a frozen base model and then checks that the saved adapter reproduces
// the run. The options come first, then tokenizer, config and token lists, then a model whose
// adapter tensors live in a shared store; training steps change that store, and saves, reloads and
// checksums work on it. Loss and sample texts are taken before and after training with the same
// helpers, so the two can be compared. The restore part frees the first model, loads a second one
// from disk and takes a few further steps. cmd_stepprobe runs a single training step on the probe
// model.
constexpr const char* kSkipRestore = "--skip-restore";
constexpr uint32_t kStopIds[] = {151643, 151645};
// The same prompts serve the before, after and restored passes, so sample i of one pass can be set
// against sample i of another.
const std::vector<std::string> kSamplePrompts = {"ZAVELO NETWORKのネイティブ資産は", "ZAVELOの開発方針として、MAINNETは"};
constexpr const char* kAdapterFormat = "F32 safetensors (LoRA A/B only, base frozen)";
constexpr const char* kBaseModel =
    "Qwen/Qwen3-0.6B (BF16 safetensors; block linears stored BF16 and cast per block at run time, embedding/norms F32 "
    "masters, all frozen)";

double rss_mb() { return static_cast<double>(guard::read_rss_bytes()) / 1e6; }

// Parsed settings of one run; seed stays 0 until cmd_train fills it, and load_model must not run
// before that.
struct TrainOptions {
    std::string train, eval, base, config, tokenizer, out, best_out, init_adapter;
    uint64_t steps, resume_steps, rank, seq_len, eval_windows, gen_tokens, mem, wall, eval_every, patience, seed;
    double alpha, lr;
    bool skip_restore;
};

Result<TrainOptions> read_options(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    TrainOptions o;
    o.train = get(opts, "train", "data/train.txt");
    o.eval = get(opts, "eval", "data/eval.txt");
    o.base = get(opts, "base", "models/model.safetensors");
    o.config = get(opts, "config", "models/config.json");
    o.tokenizer = get(opts, "tokenizer", "models/tokenizer.json");
    o.out = get(opts, "out", "adapters/lora-smoke.safetensors");
    // Each row gives an option name, its default as text and the field to fill. Defaults go
    // through parse_u64 like typed values, so one loop handles both; a new unsigned option needs a
    // field and a row here.
    std::pair<const char*, std::pair<const char*, uint64_t*>> unsigned_opts[] = {
        {"steps", {"12", &o.steps}},           {"resume-steps", {"4", &o.resume_steps}},
        {"rank", {"8", &o.rank}},              {"seq-len", {"64", &o.seq_len}},
        {"eval-windows", {"10", &o.eval_windows}}, {"gen-tokens", {"24", &o.gen_tokens}},
        {"mem-limit-mb", {"4096", &o.mem}},    {"wall-secs", {"3600", &o.wall}},
        {"eval-every", {"0", &o.eval_every}},  {"patience", {"0", &o.patience}}};
    for (auto& [name, spec] : unsigned_opts) {
        auto v = parse_u64(get(opts, name, spec.first));
        if (!v) return std::unexpected(v.error());
        *spec.second = *v;
    }
    auto alpha = parse_f64(get(opts, "alpha", "16"));
    if (!alpha) return std::unexpected(alpha.error());
    auto lr = parse_f64(get(opts, "lr", "0.001"));
    if (!lr) return std::unexpected(lr.error());
    o.alpha = *alpha;
    o.lr = *lr;
    o.best_out = get(opts, "best-out", "");
    // The fallback name is built from the output path, so out.st gives out.st.best.safetensors and
    // the best checkpoint does not land on the final adapter.
    if (o.best_out.empty()) o.best_out = o.out + ".best.safetensors";
    o.init_adapter = get(opts, "init-adapter", "");
    o.skip_restore = std::find(tail.begin(), tail.end(), kSkipRestore) != tail.end();
    // The seed is read after the model inputs, as the run reports them first.
    o.seed = 0;
    return o;
}

// Puts text in double quotes with its control characters escaped, so that generated text with line
// breaks stays on one log line. It walks code points rather than bytes, which leaves Japanese text
// readable.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char32_t c : rag::code_points(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += strf("\\u{%x}", static_cast<unsigned>(c));
                else out += rag::to_utf8(c);
        }
    }
    return out + "\"";
}

struct Sample {
    std::string prompt;
    std::vector<uint32_t> ids;
    std::string text;
};

// Generates for each sample prompt in order and stops at the first failure. Greedy decoding draws
// no random numbers, which is what gives the token-by-token comparison after the restore its
// meaning.
Result<std::vector<Sample>> gen_samples(const LoraQwen3& model, const tokenizer::Tokenizer& tok, uint64_t gen_tokens,
                                        const guard::ResourceGuard& guard, const char* label) {
    std::vector<Sample> out;
    for (const auto& prompt : kSamplePrompts) {
        auto ids = tok.encode(prompt, false);
        if (!ids) return std::unexpected(ids.error());
        auto gen = generate_greedy(model, *ids, gen_tokens, {std::begin(kStopIds), std::end(kStopIds)}, guard);
        if (!gen) return std::unexpected(gen.error());
        auto text = tok.decode(*gen, true);
        if (!text) return std::unexpected(text.error());
        std::printf("GEN[%s] prompt=%s\n  -> %s\n", label, quoted(prompt).c_str(), quoted(*text).c_str());
        out.push_back({prompt, std::move(*gen), std::move(*text)});
    }
    std::fflush(stdout);
    return out;
}

struct EvalPair {
    double train_loss, eval_loss;
};

// The first windows * w tokens, or all of them when there are fewer. With 10 windows of 65 that is
// at most 650 tokens. The product is formed in 128 bits because both factors come from the command
// line and could wrap in 64.
std::vector<uint32_t> slice(const std::vector<uint32_t>& tokens, uint64_t windows, uint64_t w) {
    size_t n = static_cast<size_t>(std::min<unsigned __int128>(static_cast<unsigned __int128>(windows) * w, tokens.size()));
    return {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Each window holds seq_len + 1 tokens, since the targets are the inputs shifted by one. Only the
// first member of the eval_loss result is used, as the loss.
Result<double> eval_slice_loss(const LoraQwen3& model, const std::vector<uint32_t>& tokens, const TrainOptions& o) {
    auto r = eval_loss(model, slice(tokens, o.eval_windows, o.seq_len + 1), o.seq_len);
    if (!r) return std::unexpected(r.error());
    return r->first;
}

Result<EvalPair> evaluate(const LoraQwen3& model, const std::vector<uint32_t>& train, const std::vector<uint32_t>& eval,
                          const TrainOptions& o, const char* label) {
    auto tl = eval_slice_loss(model, train, o);
    if (!tl) return std::unexpected(tl.error());
    auto el = eval_slice_loss(model, eval, o);
    if (!el) return std::unexpected(el.error());
    std::printf("EVAL[%s] train_loss=%.4f train_ppl=%.2f eval_loss=%.4f eval_ppl=%.2f\n", label, *tl, std::exp(*tl), *el,
                std::exp(*el));
    return EvalPair{*tl, *el};
}

// Cuts window k into inputs and targets one token apart. With t = 4 and k = 1 the window starts at
// token 5, inputs are tokens 5 to 8 and targets 6 to 9. Nothing is checked here: the caller must
// keep (k + 1) * (t + 1) within the list, which the modulo by n_windows does.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> window(const std::vector<uint32_t>& tokens, uint64_t k, uint64_t t) {
    auto first = tokens.begin() + static_cast<std::ptrdiff_t>(k * (t + 1));
    return {{first, first + static_cast<std::ptrdiff_t>(t)}, {first + 1, first + static_cast<std::ptrdiff_t>(t) + 1}};
}

std::string float_list(const std::vector<double>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + kelvarin_core::json::format_double(v[i]);
    return out + "]";
}

Result<LoraQwen3> load_model(const TrainOptions& o, const Qwen3Config& config, std::shared_ptr<AdapterStore> store) {
    return LoraQwen3::load(o.base, config, LoraSettings{o.rank, o.alpha, o.seed}, std::move(store), 1024);
}

}  // namespace

Status cmd_train(const std::vector<std::string>& tail) {
    auto opts = read_options(tail);
    if (!opts) return std::unexpected(opts.error());
    TrainOptions& o = *opts;
    // Started before anything is loaded, so that loading counts too; the elapsed time and peak
    // memory at the end are read from it.
    auto guard = guard::ResourceGuard::spawn(o.mem, o.wall);
    auto tok = tokenizer::Tokenizer::from_file(o.tokenizer);
    if (!tok) return std::unexpected(tok.error());
    auto config_text = read_text_file(o.config);
    if (!config_text) return std::unexpected(config_text.error());
    auto config = Qwen3Config::parse(*config_text);
    if (!config) return std::unexpected(std::move(config.error()).context("parse config"));
    std::printf("config: hidden=%llu layers=%llu heads=%llu kv=%llu head_dim=%llu vocab=%llu tie=%s\n",
                (unsigned long long)config->hidden_size, (unsigned long long)config->num_hidden_layers,
                (unsigned long long)config->num_attention_heads, (unsigned long long)config->num_key_value_heads,
                (unsigned long long)config->head_dim, (unsigned long long)config->vocab_size,
                config->tie_word_embeddings ? "true" : "false");
    auto train = tokenize_file(*tok, o.train);
    if (!train) return std::unexpected(train.error());
    auto eval = tokenize_file(*tok, o.eval);
    if (!eval) return std::unexpected(eval.error());
    std::printf("tokens: train=%zu eval=%zu (seq_len=%llu)\n", train->size(), eval->size(), (unsigned long long)o.seq_len);
    // Parsed here because load_model passes the seed on; a bad seed is therefore reported only
    // after the input files have been read.
    auto seed = parse_u64(get(parse_args(tail), "seed", "42"));
    if (!seed) return std::unexpected(seed.error());
    o.seed = *seed;

    // Shared between the model and this function: loading into the store later changes the weights
    // the model computes with.
    auto store = std::make_shared<AdapterStore>();
    auto model = load_model(o, *config, store);
    if (!model) return std::unexpected(model.error());
    if (!o.init_adapter.empty()) {
        // Runs after load_model so that the file's values replace the fresh adapter values and not
        // the other way round.
        if (auto ok = store->load(o.init_adapter); !ok) return ok;
        std::printf("init adapter loaded: %s\n", o.init_adapter.c_str());
    }
    std::printf("model loaded, rss=%.0f MB, adapter vars=%zu, peak_rss_so_far=%.0f MB (load transient incl. mmap pages)\n",
                rss_mb(), store->tensors.size(), static_cast<double>(guard->peak_rss.load()) / 1e6);
    auto before = evaluate(*model, *train, *eval, o, "before");
    if (!before) return std::unexpected(before.error());
    if (auto s = gen_samples(*model, *tok, o.gen_tokens, *guard, "before"); !s) return std::unexpected(s.error());

    // Only whole windows are trained on: 1000 tokens with seq_len 64 give 15 windows of 65 and
    // leave 25 tokens unused.
    uint64_t w = o.seq_len + 1, n_windows = train->size() / w;
    // Keeps m % n_windows below from dividing by zero. With steps = 0 the loop does not run, so
    // short text is accepted then.
    if (o.steps > 0 && n_windows == 0) {
        return fail(fmt("training text holds {} tokens, fewer than one window of {}", train->size(), w));
    }
    LoraAdam adam(o.lr);
    double best_ppl = INFINITY;
    std::optional<uint64_t> best_step;
    // done counts finished steps and is one ahead of m, so best_step and the checks speak of steps
    // from 1 while STEP lines count from 0.
    uint64_t without_improvement = 0, done = 0;
    std::vector<double> losses;
    for (uint64_t m = 0; m < o.steps; ++m) {
        if (auto ok = guard->check(); !ok) return ok;
        auto [inputs, targets] = window(*train, m % n_windows, o.seq_len);
        auto start = std::chrono::steady_clock::now();
        auto loss = training::train_step(*model, *store, adam, inputs, targets);
        if (!loss) return std::unexpected(loss.error());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Returns before the final save, so o.out is not written from an adapter with a NaN or
        // infinite loss.
        if (!std::isfinite(*loss)) return fail(fmt("loss became non-finite at step {}: {}", m, *loss));
        losses.push_back(*loss);
        done = m + 1;
        std::printf("STEP %llu loss=%.4f step_secs=%.2f rss_mb=%.0f\n", (unsigned long long)m, *loss, secs, rss_mb());
        std::fflush(stdout);
        // The last step is checked even off the interval: eval-every 5 with 12 steps checks after
        // 5, 10 and 12.
        if (o.eval_every > 0 && (done == o.steps || done % o.eval_every == 0)) {
            auto el = eval_slice_loss(*model, *eval, o);
            if (!el) return std::unexpected(el.error());
            double p = std::exp(*el);
            // Strictly lower, so an equal value counts towards patience, and so does NaN, which
            // compares false.
            bool improved = p < best_ppl;
            std::printf("EVALCHK step=%llu eval_ppl=%.2f best=%s rss_mb=%.0f\n", (unsigned long long)done, p,
                        improved ? "yes" : "no", rss_mb());
            std::fflush(stdout);
            if (improved) {
                best_ppl = p;
                best_step = done;
                without_improvement = 0;
                // Saved at once because further steps overwrite the store; this file is what gets
                // restored after the loop.
                if (auto ok = store->save(o.best_out); !ok) return ok;
            } else {
                ++without_improvement;
                // A patience of 0 turns this off. With patience 2, a best at step 5 and no gain at
                // 10 and 15 stops at 15. At the last step the loop ends anyway, so no early stop
                // is reported.
                if (o.patience > 0 && without_improvement >= o.patience && done < o.steps) {
                    std::printf("EARLY_STOP at step %llu (no eval-PPL improvement for %llu checks; best %.2f at step %llu)\n",
                                (unsigned long long)done, (unsigned long long)without_improvement, best_ppl,
                                (unsigned long long)best_step.value_or(0));
                    break;
                }
            }
        }
    }
    if (o.eval_every > 0 && best_step) {
        if (*best_step == done) {
            std::printf("BEST_RESTORED step=%llu eval_ppl=%.2f (best == final)\n", (unsigned long long)*best_step, best_ppl);
        } else {
            // Goes back to the best checkpoint, so the evaluation, samples, checksum and final
            // save below all describe these weights and not the last step's.
            if (auto ok = store->load(o.best_out); !ok) return ok;
            std::printf("BEST_RESTORED step=%llu eval_ppl=%.2f (final step was %llu)\n", (unsigned long long)*best_step,
                        best_ppl, (unsigned long long)done);
        }
    }
    auto after = evaluate(*model, *train, *eval, o, "after");
    if (!after) return std::unexpected(after.error());
    auto after_samples = gen_samples(*model, *tok, o.gen_tokens, *guard, "after");
    if (!after_samples) return std::unexpected(after_samples.error());
    double checksum = adapter_checksum(*store);
    if (auto ok = store->save(o.out); !ok) return ok;

    GenericJson meta = GenericJson::object();
    meta.insert("adapter_format", kAdapterFormat);
    meta.insert("alpha", json_number(o.alpha));
    meta.insert("base_model", kBaseModel);
    // Infinity has no JSON form, so a run without an improving check stores null.
    meta.insert("best_eval_ppl", std::isfinite(best_ppl) ? GenericJson(best_ppl) : GenericJson(nullptr));
    meta.insert("best_step", best_step ? GenericJson(*best_step) : GenericJson(nullptr));
    meta.insert("checksum", json_number(checksum));
    meta.insert("eval_every", o.eval_every);
    meta.insert("lr", json_number(o.lr));
    meta.insert("rank", o.rank);
    meta.insert("seed", o.seed);
    meta.insert("seq_len", o.seq_len);
    meta.insert("steps", done);
    meta.insert("target_modules", GenericJson(GenericJson::Array{"q", "k", "v", "o", "gate", "up", "down"}));
    meta.insert("train_loss_first", losses.empty() ? GenericJson(nullptr) : json_number(losses.front()));
    meta.insert("train_loss_last", losses.empty() ? GenericJson(nullptr) : json_number(losses.back()));
    if (auto ok = write_file_atomic(o.out + ".meta.json", json_pretty(meta)); !ok) return ok;
    std::printf("adapter saved to %s (checksum %.4f)\n", o.out.c_str(), checksum);

    // Restore check: the written file must reproduce the trained adapter.
    double checksum_diff = 0.0;
    std::vector<double> resume_losses;
    // On this branch checksum_diff stays 0 and resume_losses stays empty in SUMMARY, though
    // nothing was compared.
    if (o.skip_restore) {
        std::printf("RESTORE skipped (--skip-restore)\n");
    } else {
        // Drops the first model and its store before the second load, so the two base models are
        // not in memory together. Neither model nor store may be used from here on; after_samples
        // and checksum are held apart from them.
        model = std::unexpected(Error{"released", {}});
        store.reset();
        auto store2 = std::make_shared<AdapterStore>();
        auto model2 = load_model(o, *config, store2);
        if (!model2) return std::unexpected(model2.error());
        // The fresh adapter of model2 is replaced by the saved one; what follows therefore tests
        // the file, not memory.
        if (auto ok = store2->load(o.out); !ok) return ok;
        double after_sum = adapter_checksum(*store2);
        checksum_diff = std::abs(checksum - after_sum);
        std::printf("RESTORE checksum before=%.4f after=%.4f diff=%.6f\n", checksum, after_sum, checksum_diff);
        auto restored = gen_samples(*model2, *tok, o.gen_tokens, *guard, "restored");
        if (!restored) return std::unexpected(restored.error());
        for (size_t i = 0; i < std::min(after_samples->size(), restored->size()); ++i) {
            std::printf("GEN_MATCH restored==after: %s (%zu tokens)\n",
                        (*restored)[i].ids == (*after_samples)[i].ids ? "true" : "false", (*after_samples)[i].ids.size());
        }
        // A new optimizer given only the learning rate: the resumed steps carry over the adapter
        // but nothing held in adam.
        LoraAdam resume(o.lr);
        // Needed again although the first check exists, because that one is passed over when steps
        // is 0.
        if (o.resume_steps > 0 && n_windows == 0) {
            return fail(fmt("training text holds {} tokens, fewer than one window of {}", train->size(), w));
        }
        for (uint64_t r = 0; r < o.resume_steps; ++r) {
            if (auto ok = guard->check(); !ok) return ok;
            auto [inputs, targets] = window(*train, (o.steps + r) % n_windows, o.seq_len);
            auto loss = training::train_step(*model2, *store2, resume, inputs, targets);
            if (!loss) return std::unexpected(loss.error());
            if (!std::isfinite(*loss)) return fail(fmt("resume loss non-finite at step {}: {}", r, *loss));
            // These steps change store2 only; the file at o.out keeps the adapter as it was saved.
            resume_losses.push_back(*loss);
            std::printf("RESUME_STEP %llu loss=%.4f\n", (unsigned long long)r, *loss);
        }
    }
    auto train_text = read_text_file(o.train);
    if (!train_text) return std::unexpected(train_text.error());
    auto eval_text = read_text_file(o.eval);
    if (!eval_text) return std::unexpected(eval_text.error());
    for (const auto& s : *after_samples) {
        std::printf("OVERLAP prompt=%s gen_chars=%zu longest_verbatim_vs_train=%zu longest_verbatim_vs_eval=%zu\n",
                    quoted(s.prompt).c_str(), rag::code_points(s.text).size(), longest_common_substring(s.text, *train_text),
                    longest_common_substring(s.text, *eval_text));
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - guard->start).count();
    std::printf("SUMMARY {\"train_ppl_before\": %.2f, \"train_ppl_after\": %.2f, \"eval_ppl_before\": %.2f, "
                "\"eval_ppl_after\": %.2f, \"train_losses\": %s, \"resume_losses\": %s, \"checksum_diff\": %.6f, "
                "\"peak_rss_mb\": %.0f, \"elapsed_secs\": %.1f, \"guard_aborted\": %s}\n",
                std::exp(before->train_loss), std::exp(after->train_loss), std::exp(before->eval_loss),
                std::exp(after->eval_loss), float_list(losses).c_str(), float_list(resume_losses).c_str(), checksum_diff,
                static_cast<double>(guard->peak_rss.load()) / 1e6, elapsed, guard->aborted.load() ? "true" : "false");
    return {};
}

Status cmd_stepprobe(const std::vector<std::string>&) {
    auto setup = load_probe_model();
    if (!setup) return std::unexpected(setup.error());
    auto& [probe, ids] = *setup;
    // 64 inputs and 64 targets shifted by one need 65 tokens; the check keeps both ranges inside
    // ids.
    if (ids.size() < 65) return fail(fmt("data/train.txt encodes to {} tokens; stepprobe needs at least 65", ids.size()));
    std::vector<uint32_t> inputs(ids.begin(), ids.begin() + 64), targets(ids.begin() + 1, ids.begin() + 65);
    LoraAdam adam(0.001);
    auto loss = training::train_step(*probe.model, *probe.store, adam, inputs, targets);
    if (!loss) return std::unexpected(loss.error());
    std::printf("checkpointed step ok: loss=%.4f rss=%.0f\n", *loss, rss_mb());
    return {};
}

}  // namespace zavelo_ai_app
