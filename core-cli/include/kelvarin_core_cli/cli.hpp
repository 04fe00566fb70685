#pragma once
// The frame of kelvarin-core-cli: one mode word, one JSON request (standard input or the file
// named by --input), one JSON result line on standard output, exit status 0; or one error line
// {"ok":false,"error":...} and exit status 1. "--help" prints the usage (status 0); an unknown mode
// or option prints the error line and the usage on standard error (status 2).
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_core/json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core_cli {

using kelvarin_core::Result;
using kelvarin_core::json::Json;

// The program's arguments after its own name; the first is the mode word.
using Args = std::vector<std::string>;

inline constexpr std::string_view E_UNKNOWN_MODE = "unknown mode";
inline constexpr std::string_view E_INPUT_NEEDS_PATH = "--input needs a path";
inline constexpr std::string_view E_READ_INPUT = "read input: ";
inline constexpr std::string_view E_READ_STDIN = "read stdin: ";

inline constexpr std::string_view OPT_INPUT = "--input";

// Runs the mode named by args[0] and prints its result; returns the exit status (0). Every
// failure ends the process through `fail`.
int main(const Args& args);

// All of standard input, parsed as one chain JSON value.
Result<Json> read_stdin_json();
// The request: the file named by the argument after "--input", else all of standard input, parsed
// as one chain JSON value. A file that cannot be read is named in the error.
Result<Json> read_input(const Args& args);

// The result line (without its line feed): compact JSON, non-ASCII text written raw; fails when an
// integer lies beyond the 64-bit range.
Result<std::string> result_text(const Json& value);
// The error line (without its line feed): "ok" false, then "error".
std::string error_text(std::string_view message);

// Prints a result and its line feed; a value that cannot be printed goes to `fail` instead.
void print_json(const Json& value);
// Prints the error line and exits with status 1.
[[noreturn]] void fail(std::string_view message);

// An object from (key, value) pairs; its keys print in byte order whatever order they are listed in.
Json obj(std::initializer_list<std::pair<std::string_view, Json>> pairs);

}  // namespace kelvarin_core_cli
