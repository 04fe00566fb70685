// tavro-verify-l: the same command line as tavro-verify-full. It runs the same verifier code
// (one copy in the chain library), so both print the same verdict for every input.
#include <iostream>
#include <iterator>

#include "kelvarin_core/cli_help.hpp"
#include "json.hpp"
#include "verify_cli.hpp"

static constexpr const char* kUsage =
    "usage: tavro-verify-l < program.json\n"
    "  the same verifier and verdict as tavro-verify-full (status 0 when accepted, 1 when rejected);\n"
    "  it takes no arguments\n";

int main(int argc, char** argv) {
    if (auto handled = kelvarin_core::cli_help::check_no_arguments(argc, argv, kUsage)) return *handled;
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    const bool read = !std::cin.bad() && tavro_compiler::json::valid_utf8(input);
    bool ok = false;
    std::cout << tavro_compiler::verify_cli::verdict(input, read, ok) << "\n";
    return ok ? 0 : 1;
}
