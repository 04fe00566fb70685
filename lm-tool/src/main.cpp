// Entry point: thread budget, command dispatch and the exit status.
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "commands.hpp"
#include "zavelo_ai_app/guard.hpp"
#include "zavelo_ai_app/options.hpp"
#include "zavelo_ai_app/serve.hpp"

namespace zavelo_ai_app {

namespace {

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

}  // namespace

int run(const std::vector<std::string>& argv) {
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
    auto it = argv.size() >= 2 ? commands.find(argv[1]) : commands.end();
    if (it == commands.end()) {
        std::fprintf(stderr, "%s\n", std::string(kUsageLine).c_str());
        return 2;
    }
    std::vector<std::string> tail(argv.begin() + 2, argv.end());
    auto result = it->second(tail);
    std::fflush(stdout);
    if (!result) {
        print_error(result.error());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    guard::limit_threads(2);
    std::vector<std::string> args(argv, argv + argc);
    return run(args);
}

}  // namespace zavelo_ai_app
