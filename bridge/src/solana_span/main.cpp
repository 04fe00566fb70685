// Entry of solana-span.
#include <cstdio>
#include <string>
#include <vector>

#include "kelvarin_core/cli_help.hpp"
#include "solana_span/solana_span.hpp"

namespace {

namespace help = kelvarin_core::cli_help;

// Built at call time because the usage line and the local endpoint are spliced in from the
// constants the commands use, so the help follows when they change.
std::string usage() {
    return std::string(solana_span::USAGE) +
           "\n"
           "  one JSON document on standard output, or \"error: ...\" on standard error with status 1\n"
           "commands and their options (--name value):\n"
           "  gen-keypair       --out FILE\n"
           "  pubkey            --keypair FILE\n"
           "  balance           --keypair FILE | --address KEY\n"
           "  token-amount      --ata KEY | --owner KEY\n"
           "  config            (reads the bridge configuration account)\n"
           "  setup             --payer FILE --mint-keypair FILE --attesters KEY,KEY,...\n"
           "  update-attesters  --payer FILE --attesters KEY,KEY,...\n"
           "  deploy            --program-so FILE --program-keypair FILE --buffer-keypair FILE --payer-keypair FILE\n"
           "                    --state FILE [--pace SECONDS (default 0.6)]\n"
           "  mint              --intent FILE --state FILE --payer FILE --lock-id ID --genesis HASH\n"
           "                    --attester-keypairs FILE,FILE,...\n"
           "  burn              --user-keypair FILE --amount N --lock-id ID --zavelo-owner ADDRESS\n"
           "  verify-burn       --lock-id ID --genesis HASH --burn-signature SIG\n"
           "options of every command that reaches the cluster:\n"
           "  --rpc-url URL     the cluster (plain HTTP to loopback only; HTTPS checked against the built-in roots)\n"
           "  --cluster local   the same as --rpc-url " + std::string(solana_span::LOCALNET_RPC) + "\n"
           "  --program-id KEY  the bridge program (default the build's KELVARIN_BRIDGE_PROGRAM_ID)\n";
}

}  // namespace

// The program's own name is dropped here, so args[0] is the command word and the options start at
// args[1], the layout run() expects.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is looked for where a command word or an option name stands, never in a value.
    if (!args.empty() && (args[0] == "help" || help::is_help_switch(args[0]))) return help::print_help(usage());
    // Steps by two like the option loop in run(), so only names are looked at. In mint --payer
    // --help, the switch stands at index 2 as the value of --payer and does not bring up the help.
    for (size_t i = 1; i < args.size(); i += 2)
        if (help::is_help_switch(args[i])) return help::print_help(usage());
    // An option where the command word belongs is a usage error.
    if (!args.empty() && args[0].starts_with('-')) return help::usage_error(usage(), "unknown option: " + args[0]);
    std::string out, err;
    const int status = solana_span::main_with(args, out, err);
    // Both texts are written with their explicit lengths, so a zero byte inside one would not cut
    // it short. On success err is empty, and on failure out is, so one of the two writes has
    // nothing to send.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return status;
}
