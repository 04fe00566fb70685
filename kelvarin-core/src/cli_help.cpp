#include "kelvarin_core/cli_help.hpp"

#include <cstdio>

namespace kelvarin_core::cli_help {

namespace {

void write_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

bool is_help_switch(std::string_view word) { return word == "--help" || word == "-h"; }

int print_help(std::string_view usage) {
    write_text(stdout, usage);
    return 0;
}

int usage_error(std::string_view usage, std::string_view detail) {
    if (!detail.empty()) write_text(stderr, detail);
    write_text(stderr, usage);
    return USAGE_STATUS;
}

std::optional<int> check(std::span<const std::string> words, std::span<const Option> options, std::string_view usage,
                         bool value_required) {
    // Help wins over every other complaint, so a user who asks for it always gets it.
    for (size_t i = 0; i < words.size(); ++i) {
        if (is_help_switch(words[i])) return print_help(usage);
        for (const Option& o : options)
            if (o.takes_value && words[i] == o.name) {
                ++i;
                break;
            }
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "-" names standard input and a negative number is a value, not an option.
        if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) continue;
        const Option* known = nullptr;
        for (const Option& o : options)
            if (w == o.name) known = &o;
        if (!known) return usage_error(usage, "unknown option: " + w);
        if (!known->takes_value) continue;
        if (i + 1 >= words.size()) {
            if (value_required) return usage_error(usage, "missing value for " + w);
            continue;
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<int> check_no_arguments(int argc, const char* const* argv, std::string_view usage) {
    if (argc < 2) return std::nullopt;
    const std::string_view word = argv[1];
    if (is_help_switch(word) || word == "help") return print_help(usage);
    return usage_error(usage, "unexpected argument: " + std::string(word));
}

}  // namespace kelvarin_core::cli_help
