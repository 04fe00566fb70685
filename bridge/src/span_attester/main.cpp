// Entry of span-attester.
#include "kelvarin_core/cli_help.hpp"
#include "span_attester/attester.hpp"

namespace {

constexpr const char* kUsage =
    "usage: span-attester\n"
    "  the bridge attester on 127.0.0.1:18778. It takes no arguments; it reads the four validator key\n"
    "  files and node 0's chain under $ZAVELO_HOME and signs the chain's attestation messages after its\n"
    "  checks. A file or directory $BRIDGE_DIR/STOP stops it.\n";

}  // namespace

// When the helper returns a status, the arguments have been dealt with and that status ends the
// program. The attester starts only when it returns nothing.
int main(int argc, char** argv) {
    if (auto handled = kelvarin_core::cli_help::check_no_arguments(argc, argv, kUsage)) return *handled;
    return span_attester::attester_main();
}
