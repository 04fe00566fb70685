// tavro-compiler: compile, verify, tokens, digest and the batch driver.
#include <iostream>

#include "driver.hpp"
#include "kelvarin_core/cli_help.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tavro-compiler <compile|verify|tokens|digest|driver> ...\n"
    "  compile <source.tavro>                  compile and verify; prints the program JSON\n"
    "  verify <program.json>                   run the chain's program verifier; prints {\"ok\":true}\n"
    "  tokens <source.tavro>                   prints the tokens with their offsets\n"
    "  digest <program.json>                   prints the program digest\n"
    "  driver --ops <ops.json> --out <results.json>   runs a batch of verify and compile operations\n";

}  // namespace

int main(int argc, char** argv) {
    namespace help = kelvarin_core::cli_help;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "help" || help::is_help_switch(args[0]))) return help::print_help(kUsage);
    if (args.size() > 1 && help::is_help_switch(args[1])) return help::print_help(kUsage);
    return tavro_compiler::driver::run_main(args, std::cout, std::cerr);
}
