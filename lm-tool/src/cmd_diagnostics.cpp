// memprobe and tokenizer-check: one line per measurement, no resource guard.
#include <cmath>
#include <algorithm>
#include <cstdio>

#include "commands.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/lora_model.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/rag.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace zavelo_ai_app {

using namespace lora_model;

// Encodes without adding special tokens, so the ids stand for the file's text alone. A read error
// is passed on before the tokenizer is used.
Result<std::vector<uint32_t>> tokenize_file(const tokenizer::Tokenizer& tok, const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return tok.encode(*text, false);
}

namespace {

// Both the length of the probed window and the least number of tokens the text must yield.
constexpr size_t kProbeWindow = 64;

double rss_mb() { return static_cast<double>(guard::read_rss_bytes()) / 1e6; }

// Loads in dependency order: the model needs the config and the adapter store, and the store is
// shared with the returned ProbeModel. Paths are fixed and relative to the working directory.
Result<std::pair<ProbeModel, std::vector<uint32_t>>> probe_setup() {
    auto tok = tokenizer::Tokenizer::from_file("models/tokenizer.json");
    if (!tok) return std::unexpected(tok.error());
    auto config = Qwen3Config::read("models/config.json");
    if (!config) return std::unexpected(config.error());
    ProbeModel p;
    p.store = std::make_shared<AdapterStore>();
    auto model = LoraQwen3::load("models/model.safetensors", *config, LoraSettings{8, 16.0, 42}, p.store, 1024);
    if (!model) return std::unexpected(model.error());
    p.model = std::make_unique<LoraQwen3>(std::move(*model));
    // Printed before the training text is read, so the figure does not include the token ids.
    std::printf("loaded rss=%.0f\n", rss_mb());
    std::fflush(stdout);
    auto ids = tokenize_file(*tok, "data/train.txt");
    if (!ids) return std::unexpected(ids.error());
    return std::pair{std::move(p), std::move(*ids)};
}

// Spells out non-finite values itself, because printf may write them differently between
// platforms. They arise when the sample is empty and a ratio divides by 0.
std::string ratio_text(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return strf("%.*f", decimals, v);
}

}  // namespace

// Gives other source files access to probe_setup, which has internal linkage here.
Result<std::pair<ProbeModel, std::vector<uint32_t>>> load_probe_model() { return probe_setup(); }

// Runs the same forward pass repeatedly and prints resident memory, so growth between lines comes
// from the passes and not from changing input.
Status cmd_memprobe(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    auto iters = parse_u64(get(opts, "iters", "30"));
    if (!iters) return std::unexpected(iters.error());
    auto setup = probe_setup();
    if (!setup) return std::unexpected(setup.error());
    auto& [probe, ids] = *setup;
    // Must precede the copy below, which would otherwise read past the end of ids.
    if (ids.size() < kProbeWindow) {
        return fail(fmt("data/train.txt encodes to {} tokens; memprobe needs at least {}", ids.size(), kProbeWindow));
    }
    std::vector<uint32_t> window(ids.begin(), ids.begin() + kProbeWindow);
    for (uint64_t i = 0; i < *iters; ++i) {
        auto logits = probe.model->forward_impl(window, false);
        if (!logits) return std::unexpected(logits.error());
        // The logits hold one row per position; the last one, row 63, predicts the token after the
        // window.
        const float* row = logits->data.data() + (kProbeWindow - 1) * logits->cols();
        size_t next = static_cast<size_t>(std::max_element(row, row + logits->cols()) - row);
        // Prints every fifth pass and the last three: for 30 passes 0, 5, 10, 15, 20, 25, 27, 28
        // and 29. Adding 3 to i, instead of subtracting it from the count, avoids unsigned
        // wrap-around for fewer than three passes.
        if (i + 3 >= *iters || i % 5 == 0) {
            std::printf("fwd %llu next=%zu rss=%.0f\n", static_cast<unsigned long long>(i), next, rss_mb());
            std::fflush(stdout);
        }
    }
    std::printf("final rss=%.0f\n", rss_mb());
    return {};
}

// Reads --samples as name:path:chars entries separated by semicolons and measures each in turn,
// stopping at the first entry that cannot be parsed, read or encoded.
Status cmd_tokenizer_check(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    auto tok = tokenizer::Tokenizer::from_file(get(opts, "tokenizer", "models/tokenizer.json"));
    if (!tok) return std::unexpected(tok.error());
    std::string samples = get(opts, "samples", "");
    size_t start = 0;
    while (start <= samples.size()) {
        size_t semi = samples.find(';', start);
        std::string entry = samples.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        // One past the end is the stop value, since the loop still runs for start equal to the
        // size; a trailing semicolon thus yields an empty entry, which is skipped.
        start = semi == std::string::npos ? samples.size() + 1 : semi + 1;
        if (entry.empty()) continue;
        size_t c1 = entry.find(':');
        // Without a first colon c2 stays npos, so one test below catches both missing separators.
        size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        if (c2 == std::string::npos) return fail("bad --samples entry: " + entry);
        std::string name = entry.substr(0, c1), path = entry.substr(c1 + 1, c2 - c1 - 1);
        auto chars = parse_u64(entry.substr(c2 + 1));
        if (!chars) return std::unexpected(chars.error());
        auto text = read_text_file(path);
        if (!text) return std::unexpected(text.error());
        auto cps = rag::code_points(*text);
        std::string sample;
        // Cuts by code points, so a multi-byte character is never split; a shorter file is taken
        // whole.
        for (size_t i = 0; i < cps.size() && i < *chars; ++i) sample += rag::to_utf8(cps[i]);
        auto ids = tok->encode(sample, false);
        if (!ids) return std::unexpected(ids.error());
        auto decoded = tok->decode(*ids, false);
        if (!decoded) return std::unexpected(decoded.error());
        auto sample_cps = rag::code_points(sample);
        double c = static_cast<double>(sample_cps.size()), b = static_cast<double>(sample.size()),
               t = static_cast<double>(ids->size());
        bool ok = *decoded == sample;
        std::printf("TOK {\"sample\": \"%s\", \"chars\": %zu, \"bytes\": %zu, \"tokens\": %zu, \"tokens_per_char\": %s, "
                    "\"bytes_per_token\": %s, \"roundtrip_ok\": %s}\n",
                    name.c_str(), sample_cps.size(), sample.size(), ids->size(), ratio_text(t / c, 3).c_str(),
                    ratio_text(b / t, 2).c_str(), ok ? "true" : "false");
        // A failed round trip is reported but does not fail the command.
        if (!ok) {
            auto dec_cps = rag::code_points(*decoded);
            // Counts the common prefix, so k is the zero-based index of the first difference, or
            // the shorter length when one text is the start of the other.
            size_t k = 0;
            while (k < dec_cps.size() && k < sample_cps.size() && dec_cps[k] == sample_cps[k]) ++k;
            std::printf("  first divergence at char %zu\n", k);
        }
    }
    return {};
}

}  // namespace zavelo_ai_app
