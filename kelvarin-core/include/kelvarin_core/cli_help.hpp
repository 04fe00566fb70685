#pragma once
// The help convention every program of the tree follows: "--help" or "-h" (and "help" as the
// command word, where the program takes one) prints the usage on standard output with status 0
// before anything else is read or opened; an option the program does not know prints the usage on
// standard error with status 2.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin_core::cli_help {

inline constexpr int USAGE_STATUS = 2;

// One option a program accepts: its full spelling ("--port") and whether the next word is its value.
struct Option {
    std::string_view name;
    bool takes_value = true;
};

// True for "--help" and "-h".
bool is_help_switch(std::string_view word);

// Writes the usage text and a final newline to standard output and returns 0.
int print_help(std::string_view usage);
// Writes `detail` (when not empty) and the usage text to standard error and returns 2.
int usage_error(std::string_view usage, std::string_view detail = {});

// Checks the words after the program name (and after the command word, for the programs that
// have one) against the options that are known. A help switch anywhere outside an option's value
// answers with the usage (status 0); a word that starts with "-" and is no known option, or a
// value option without its value when `value_required`, answers with the usage on standard error
// (status 2). Nothing when the command line may go on to the program.
std::optional<int> check(std::span<const std::string> words, std::span<const Option> options,
                         std::string_view usage, bool value_required = false);

// For a program that takes no arguments: nothing when there are none; otherwise the help answer
// for "--help", "-h" or "help", and a usage error for anything else.
std::optional<int> check_no_arguments(int argc, const char* const* argv, std::string_view usage);

}  // namespace kelvarin_core::cli_help
