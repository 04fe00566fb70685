// infer: greedy continuation of one prompt with the quantised model under the resource guard.
#include <chrono>
#include <algorithm>
#include <cstdio>

#include "commands.hpp"
#include "zavelo_ai_app/gguf.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/tokenizer.hpp"

namespace zavelo_ai_app {

// Turns a prompt into token ids and extends it one token at a time, taking the highest-scoring id
// at each step, then prints the text and a STATS line. The first forward pass takes the whole
// prompt at position 0; later passes send just the newest token, so the loop relies on the model
// carrying earlier tokens between calls. Options are parsed before the guard starts and the
// weights load, so a bad number fails early.
Status cmd_infer(const std::vector<std::string>& tail) {
    OptionMap opts = parse_args(tail);
    std::string prompt = get(opts, "prompt", "ZAVELO NETWORK is");
    auto max_new = parse_u64(get(opts, "max-new", "64"));
    if (!max_new) return std::unexpected(max_new.error());
    std::string model_path = get(opts, "model", "models/qwen3-0.6b-q4_k_m.gguf");
    std::string tok_path = get(opts, "tokenizer", "models/tokenizer.json");
    auto mem = parse_u64(get(opts, "mem-limit-mb", "4096"));
    if (!mem) return std::unexpected(mem.error());
    auto wall = parse_u64(get(opts, "wall-secs", "900"));
    if (!wall) return std::unexpected(wall.error());

    auto guard = guard::ResourceGuard::spawn(*mem, *wall);
    auto loaded = load_gguf(model_path);
    if (!loaded) return std::unexpected(loaded.error());
    auto tok = tokenizer::Tokenizer::from_file(tok_path);
    if (!tok) return std::unexpected(tok.error());
    auto ids = tok->encode(prompt, true);
    if (!ids) return std::unexpected(ids.error());
    std::printf("prompt_tokens=%zu eos=%u rss_after_load_mb=%.0f\n", ids->size(), loaded->eos,
                static_cast<double>(guard::read_rss_bytes()) / 1e6);
    std::fflush(stdout);

    std::vector<uint32_t> all = *ids, generated;
    size_t position = 0;
    // The tiny starting value keeps the rate division defined when --max-new is 0 and the loop
    // body never runs.
    double prompt_secs = 0.0, gen_secs = 1e-9;
    auto start = std::chrono::steady_clock::now();
    auto gen_start = start;
    uint64_t steps = 0;
    for (uint64_t step = 0; step < *max_new; ++step) {
        // A guard failure returns here, before the decoding and printing below, so tokens
        // generated so far are not shown.
        if (auto ok = guard->check(); !ok) return ok;
        std::vector<uint32_t> input = step == 0 ? all : std::vector<uint32_t>{all.back()};
        auto logits = loaded->model.forward(input, position);
        if (!logits) return std::unexpected(logits.error());
        ++steps;
        if (step == 0) {
            prompt_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            gen_start = std::chrono::steady_clock::now();
        }
        // max_element returns the first maximum, so equal scores resolve to the lowest token id.
        uint32_t next = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
        generated.push_back(next);
        all.push_back(next);
        if (next == loaded->eos) break;
        // Advances by what was just fed: a 5-token prompt gives positions 0, 5, 6, 7.
        position += input.size();
    }
    if (steps > 0) gen_secs = std::max(1e-9, std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count());
    auto text = tok->decode(generated, true);
    if (!text) return std::unexpected(text.error());
    std::printf("--- generated ---\n%s%s\n-----------------\n", prompt.c_str(), text->c_str());
    // The first token comes out of the prompt pass, which is timed separately, so 64 generated
    // tokens count as 63 over gen_secs.
    double numerator = generated.size() > 1 ? static_cast<double>(generated.size() - 1) : 1.0;
    std::printf("STATS {\"prompt_tokens\": %zu, \"generated_tokens\": %zu, \"prompt_secs\": %.3f, \"gen_tok_per_sec\": %.2f, "
                "\"peak_rss_mb\": %.0f, \"guard_aborted\": %s}\n",
                ids->size(), generated.size(), prompt_secs, numerator / gen_secs,
                static_cast<double>(guard->peak_rss.load()) / 1e6, guard->aborted.load() ? "true" : "false");
    return {};
}

}  // namespace zavelo_ai_app
