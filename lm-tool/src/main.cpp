// Entry point: thread budget, command dispatch and the exit status.
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "commands.hpp"
#include "kelvarin_core/cli_help.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/serve.hpp"

namespace zavelo_ai_app {

namespace {

// Prints the message and then its causes, numbered from 0 only when there is more than one. A
// single cause is just indented, while two appear as "0: ..." and "1: ...".
void print_error(const Error& e) {
    std::string out = "Error: " + e.message + "\n";
    if (!e.causes.empty()) {
        out += "\nCaused by:\n";
        for (size_t i = 0; i < e.causes.size(); ++i) {
            out += "    ";
            if (e.causes.size() > 1) out += std::to_string(i) + ": ";
            out += e.causes[i] + "\n";
        }
    }
    std::fputs(out.c_str(), stderr);
}

// The usage line, then every command with its chief options and their defaults.
std::string full_usage() {
    // This text is written by hand, apart from the command table in run, so a new command or a
    // changed default has to be entered here too.
    return std::string(kUsageLine) +
           "\n"
           "       zavelo-ai-app <command> --help\n"
           "Run from a folder holding models/ and data/. Every option is --name value. Long commands run under\n"
           "--mem-limit-mb (default 4096) and --wall-secs guards.\n"
           "commands:\n"
           "  infer            greedy continuation: --prompt (\"ZAVELO NETWORK is\") --max-new (64)\n"
           "                   --model (models/qwen3-0.6b-q4_k_m.gguf) --tokenizer (models/tokenizer.json)\n"
           "  train-lora       LoRA training: --train (data/train.txt) --eval (data/eval.txt)\n"
           "                   --base (models/model.safetensors) --config (models/config.json)\n"
           "                   --out (adapters/lora-smoke.safetensors) --alpha (16) --lr (0.001) --best-out --init-adapter\n"
           "  merge            fold an adapter into the base weights: --adapter --out-dir (merged) --rank (8) --alpha (16)\n"
           "  eval             evaluation over an item file: --items (eval_items.json) --backend (gguf)\n"
           "                   --out (eval/results.json) --model --adapter --rag-index --rag-top (2) --abstain (0)\n"
           "  rag-eval         lexical retrieval: --items (eval_items.json) --index (eval/rag_chunks.json) --method (a)\n"
           "                   --out (eval/results/rag_eval.json)\n"
           "  rag-embed        mean-pooled hidden states: --index (eval/rag_chunks_unified.json)\n"
           "                   --out (eval/results/m3_embed_qwen.json) --base (models/model.safetensors) --max-tokens (1024)\n"
           "  serve            the local model server on 127.0.0.1: --port (11434) --model (models/qwen3-0.6b-q4_k_m.gguf)\n"
           "                   --max-new (256) --rag-index --abstain (0) --abstain-preset (recommended)\n"
           "  probe, stepprobe, memprobe   diagnostics: --train (data/train.txt) --seq-len (64) --iters (30)\n"
           "  tokenizer-check  --tokenizer (models/tokenizer.json) --samples\n";
}

}  // namespace

// Returns the process exit status: 0 on success, 1 when a command fails, or whatever the help and
// usage printers return. argv[0] is the program name, argv[1] the command, and the rest are its
// options.
int run(const std::vector<std::string>& argv) {
    namespace help = kelvarin_core::cli_help;
    if (argv.size() >= 2 && (argv[1] == "help" || help::is_help_switch(argv[1]))) return help::print_help(full_usage());
    // Looks at every word after the command before anything is dispatched, so asking for help
    // never starts a long job. Option values are scanned as well, so a prompt that is itself a
    // help switch prints the help text.
    for (size_t i = 2; i < argv.size(); ++i)
        if (help::is_help_switch(argv[i])) return help::print_help(full_usage());
    using Command = std::function<Status(const std::vector<std::string>&)>;
    const std::map<std::string, Command, std::less<>> commands = {
        {"infer", cmd_infer},
        {"eval", cmd_eval_run},
        {"probe", cmd_probe},
        {"merge", cmd_merge},
        {"serve", cmd_serve},
        {"rag-eval", cmd_rag_eval},
        {"memprobe", cmd_memprobe},
        {"rag-embed", cmd_rag_embed},
        {"stepprobe", cmd_stepprobe},
        {"train-lora", cmd_train},
        {"tokenizer-check", cmd_tokenizer_check},
    };
    // The size test comes first, so argv[1] is not read when no command was given. A missing
    // command and an unknown one then end in the same usage error.
    auto it = argv.size() >= 2 ? commands.find(argv[1]) : commands.end();
    if (it == commands.end()) return help::usage_error(full_usage());
    // A command was found, so argv has at least two elements and begin() + 2 is valid; with no
    // options the tail is empty.
    std::vector<std::string> tail(argv.begin() + 2, argv.end());
    auto result = it->second(tail);
    // Pushes out buffered results before the error goes to stderr, so the two appear in order when
    // they share a terminal.
    std::fflush(stdout);
    if (!result) {
        print_error(result.error());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // Set before run, so the limit is requested ahead of any command's work.
    guard::limit_threads(2);
    std::vector<std::string> args(argv, argv + argc);
    return run(args);
}

}  // namespace zavelo_ai_app
