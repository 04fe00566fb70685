// Entry of span-relay.
#include <string>
#include <vector>

#include "kelvarin_core/cli_help.hpp"
#include "span_relay/relay.hpp"

namespace {

// Checks the command line and passes the arguments on to relay_main, whose result becomes the exit
// status. Help requests and unknown words are answered here from the one usage text, before the
// relay is called.
constexpr const char* kUsage =
    "usage: span-relay [init-wallet]\n"
    "  span-relay init-wallet   creates the relay's chain wallet under $BRIDGE_DIR/keys\n"
    "  span-relay               runs the relay service on 127.0.0.1:18777: polls the explorer every 15 s and\n"
    "                           turns locks into mints and burns into releases; needs keys/payer.json and\n"
    "                           keys/attester0..3.json under $BRIDGE_DIR\n"
    "  environment: EXPLORER_URL, DASHBOARD_URL, ATTESTER_URL, SOLANA_RPC_URL, BRIDGE_DIR;\n"
    "  a file or directory $BRIDGE_DIR/STOP stops it\n";

}  // namespace

int main(int argc, char** argv) {
    namespace help = kelvarin_core::cli_help;
    // The program name is skipped, so args[0] is the command and an empty vector means running the
    // service.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        if (args[0] == "help" || help::is_help_switch(args[0])) return help::print_help(kUsage);
        if (args[0] != "init-wallet") return help::usage_error(kUsage, "unknown command: " + args[0]);
        // Words after init-wallet are ignored, options among them are not.
        for (size_t i = 1; i < args.size(); ++i) {
            // Help is tested before the dash: a help switch may begin with one itself and would
            // otherwise be refused as an unknown option.
            if (help::is_help_switch(args[i])) return help::print_help(kUsage);
            if (args[i].starts_with('-')) return help::usage_error(kUsage, "unknown option: " + args[i]);
        }
    }
    return span_relay::relay_main(args);
}
