// tavro-verify-full: the chain's program verifier on one program read from standard input.
#include <iostream>
#include <iterator>

#include "kelvarin_core/cli_help.hpp"
#include "json.hpp"
#include "verify_cli.hpp"

static constexpr const char* kUsage =
    "usage: tavro-verify-full < program.json\n"
    "  runs the chain's program verifier on one program read from standard input and prints its verdict\n"
    "  as JSON (status 0 when accepted, 1 when rejected); it takes no arguments\n";

int main(int argc, char** argv) {
    if (auto handled = kelvarin_core::cli_help::check_no_arguments(argc, argv, kUsage)) return *handled;
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    const bool read = !std::cin.bad() && tavro_compiler::json::valid_utf8(input);
    bool ok = false;
    std::cout << tavro_compiler::verify_cli::verdict(input, read, ok) << "\n";
    return ok ? 0 : 1;
}
