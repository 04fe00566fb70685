#include "kelvarin_node/cli.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "kelvarin_core/cli_help.hpp"
#include "kelvarin_node/commands.hpp"
#include "kelvarin_node/serve.hpp"
#include "kelvarin_node/utf8.hpp"

namespace kelvarin_node {

namespace {

constexpr std::string_view OPTION_MARK = "--";
constexpr std::string_view UNKNOWN_COMMAND = "unknown command: ";
constexpr std::string_view FIXTURE_OPTION = "fixture";
constexpr std::string_view FIXTURE_REQUIRED = "--fixture is required";

}  // namespace

Args Args::parse(const std::vector<std::string>& words) {
    Args args;
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (!word.starts_with(OPTION_MARK)) {
            args.positional.push_back(word);
            ++i;
            continue;
        }
        std::string name = word.substr(OPTION_MARK.size());
        if (i + 1 < words.size() && !words[i + 1].starts_with(OPTION_MARK)) {
            args.flags.insert_or_assign(std::move(name), words[i + 1]);
            i += 2;
        } else {
            args.flags.insert_or_assign(std::move(name), std::nullopt);
            i += 1;
        }
    }
    return args;
}

std::optional<std::string> flag_value(const Flags& flags, std::string_view name) {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Args::flag(std::string_view name) const { return flag_value(flags, name); }

std::filesystem::path Args::home() const {
    auto value = flag(HOME_OPTION);
    return value ? std::filesystem::path(*value) : std::filesystem::path(DEFAULT_HOME);
}

void print_json(const Json& value) {
    std::string line = utf8::lossy(value.canonical());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void print_error(std::string_view message) {
    std::string line = std::string(ERROR_PREFIX) + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::optional<std::string> get_str(const Json& value, std::string_view key) {
    const Json* member = value.get(key);
    if (!member || !member->is_str()) return std::nullopt;
    return *member->as_str();
}

namespace {

// Decimal digits (at least one, nothing else) into a magnitude no greater than `max`.
std::optional<kelvarin_core::json::u128> parse_magnitude(std::string_view digits, kelvarin_core::json::u128 max) {
    if (digits.empty()) return std::nullopt;
    kelvarin_core::json::u128 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = unsigned(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<uint64_t> parse_unsigned_option(std::string_view text, uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    auto v = parse_magnitude(text, max);
    if (!v) return std::nullopt;
    return uint64_t(*v);
}

std::optional<i128> parse_signed_option(std::string_view text) {
    using kelvarin_core::json::u128;
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const u128 max_positive = (u128(1) << 127) - 1;
    auto v = parse_magnitude(text, negative ? max_positive + 1 : max_positive);
    if (!v) return std::nullopt;
    return negative ? i128(u128(0) - *v) : i128(*v);
}

}  // namespace kelvarin_node

namespace kelvarin_node::cli {

namespace {

struct Command {
    std::string_view word;
    int (*run)(std::string_view word, const Args& args);
    // The options the command reads besides "home" (names without the dashes).
    std::vector<std::string_view> options;
    // Its own usage: the synopsis line and one line per option with its default.
    std::string_view help;
};

// The command table: serve (options), send (whole Args), sync/resume/status/shadow/bench
// (options), and the labs, which print their JSON result or error themselves.
const Command COMMANDS[] = {
    {"init", [](std::string_view, const Args& a) { return cmd_init(a); },
     {"algorithm", "nodes", "base-port", "genesis-supply", "native-symbol", "consensus", "secure-transport", "peer-host"},
     "kelvarin-node init [--home DIR] [options]\n"
     "  creates a devnet home: validator keys, faucet wallet, genesis, network.json; refuses a non-empty home\n"
     "  --nodes N              validators, 4 or 7 (default 4)\n"
     "  --consensus MODE       single-round or bft-lab (default single-round)\n"
     "  --base-port N          port of validator 0; validator i listens on N+i (default 18711)\n"
     "  --genesis-supply N     native units given to the faucet, 1000000..500000000 (default 1000000)\n"
     "  --native-symbol ZUQ    record the native symbol (default none)\n"
     "  --algorithm NAME       signature algorithm of every key (default ML-DSA-65)\n"
     "  --secure-transport     mutual TLS between validators and clients (default plain loopback HTTP)\n"
     "  --peer-host HOST       host of validator 0 with --secure-transport (bft-lab only)\n"
     "  environment: ZAVELO_BENCH_TX_FORMAT=slim-v2 selects the slim signing format;\n"
     "  ZAVELO_GENESIS_EVM_MODE=evm-cancun-v1 turns the EVM on (needs slim-v2)"},
    {"serve", [](std::string_view, const Args& a) { return cmd_serve(a); }, {"node", "port", "bind"},
     "kelvarin-node serve --node N [--home DIR] [--port P] [--bind HOST]\n"
     "  runs validator N of the home until stopped\n"
     "  --node N     validator number (required)\n"
     "  --port P     listening port (default base_port + N from network.json)\n"
     "  --bind HOST  listening address (default 127.0.0.1, or the home's peer host); non-loopback needs mTLS"},
    {"send", [](std::string_view, const Args& a) { return cmd_send(a); },
     {"to", "amount", "from-wallet", "include-pending", "nonce"},
     "kelvarin-node send --to ADDRESS --amount N [--home DIR] [--from-wallet NAME] [--nonce N] [--include-pending]\n"
     "  signs a transfer in the chain's own format and finalises it in a block\n"
     "  --to ADDRESS          recipient (required)\n"
     "  --amount N           native units (required; one native unit is one wei on the EVM side)\n"
     "  --from-wallet NAME   wallet file path, or <home>/wallets/NAME.json (default faucet)\n"
     "  --nonce N            nonce to sign (default: chain nonce + 1 + the sender's included pending)\n"
     "  --include-pending    also finalise up to 99 transactions from the validators' pending pools"},
    {"sync", [](std::string_view, const Args& a) { return cmd_sync(a.flags); }, {"from-port", "to-port"},
     "kelvarin-node sync --from-port P --to-port Q [--home DIR]\n"
     "  hands the chain of the validator on port P to the one on port Q (both required)"},
    {"resume", [](std::string_view, const Args& a) { return cmd_resume(a.flags); }, {},
     "kelvarin-node resume [--home DIR]\n"
     "  finishes a journalled commit that a send left behind"},
    {"status", [](std::string_view, const Args& a) { return cmd_status(a.flags); }, {},
     "kelvarin-node status [--home DIR]\n"
     "  asks every validator for its head"},
    {"shadow", [](std::string_view, const Args& a) { return cmd_shadow(a.flags); },
     {"shadow-home", "max-blocks", "timeout-secs"},
     "kelvarin-node shadow [--home DIR] [--shadow-home DIR] [--max-blocks N] [--timeout-secs S]\n"
     "  keeps a verified replica of the devnet's chain and re-executes every new block\n"
     "  --shadow-home DIR  the replica's home (default .kelvarin-shadow)\n"
     "  --max-blocks N     stop after N blocks, 0 for no limit (default 0)\n"
     "  --timeout-secs S   give up after S seconds without progress (default 120)"},
    {"bench", [](std::string_view, const Args& a) { return cmd_bench(a.flags); },
     {"seconds", "target-tps", "txs-per-block", "concentrated", "contract-heavy", "output"},
     "kelvarin-node bench [--home DIR] [options]\n"
     "  open-loop load against a served devnet; prints a JSON report\n"
     "  --seconds N         duration (default 10)\n"
     "  --target-tps N      offered transactions per second (default 1000)\n"
     "  --txs-per-block N   transactions per block, 1..100 (default 40)\n"
     "  --concentrated      all load from one sender (default off)\n"
     "  --contract-heavy    deploy two contracts and call them (default off)\n"
     "  --output FILE       also write the report there (default none)"},
    {"verify-key", [](std::string_view, const Args& a) { return cmd_verify_key(a.positional); }, {},
     "kelvarin-node verify-key <wallet.json>\n"
     "  checks a key file (unlocking it with ZAVELO_VALIDATOR_PASSPHRASE when encrypted)"},
    {"ecdsa-lab", [](std::string_view, const Args& a) { return cmd_ecdsa_lab(a); }, {},
     "kelvarin-node ecdsa-lab [--home DIR]\n"
     "  lab: ECDSA-secp256k1 accounts on a fresh four-validator bft-lab slim-v2 devnet with ecdsa_mode"},
    {"tavro-resource-addresses", [](std::string_view, const Args& a) { return cmd_tavro_resource_addresses(a); }, {},
     "kelvarin-node tavro-resource-addresses [--home DIR]\n"
     "  lab: prints the addresses the resource lab will use"},
    {"tavro-resource-lab",
     [](std::string_view, const Args& a) {
         // The fixture is demanded before the home is touched.
         const auto fixture = a.flag(FIXTURE_OPTION);
         if (!fixture) {
             print_error(FIXTURE_REQUIRED);
             return 1;
         }
         return cmd_tavro_resource_lab(a, *fixture);
     },
     {"fixture"},
     "kelvarin-node tavro-resource-lab --fixture FILE [--home DIR]\n"
     "  lab: runs the tavro resource scenario of FILE on the devnet"},
};

constexpr std::string_view HELP_WORD = "help";
constexpr std::string_view HELP_OPTION = "help";

bool asks_help(const Args& args) {
    if (args.flags.contains(HELP_OPTION)) return true;
    for (const auto& p : args.positional)
        if (kelvarin_core::cli_help::is_help_switch(p)) return true;
    return false;
}

std::string full_usage() {
    std::string text = std::string(USAGE) + "\n";
    text += "       kelvarin-node <sync|ecdsa-lab|tavro-resource-addresses|tavro-resource-lab> [--home DIR] ...\n";
    text += "       kelvarin-node <command> --help\n\n";
    text += "Every command takes --home DIR, the network home (default " + std::string(DEFAULT_HOME) + ").\n";
    text += "Results are JSON on standard output; failures \"error: ...\" on standard error (status 1).\n\n";
    text += "commands:\n";
    for (const auto& command : COMMANDS) {
        // The synopsis at two spaces, its description and options two deeper.
        std::string_view help = command.help;
        for (size_t at = 0; at < help.size();) {
            const size_t end = std::min(help.find('\n', at), help.size());
            text += "  ";
            text += help.substr(at, end - at);
            text += "\n";
            at = end + 1;
        }
    }
    return text;
}

// The first option the command does not read, if any.
std::optional<std::string> unknown_option(const Command& command, const Args& args) {
    for (const auto& [name, value] : args.flags) {
        if (name == HOME_OPTION) continue;
        bool known = false;
        for (auto o : command.options) known = known || o == name;
        if (!known) return name;
    }
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
    namespace help = kelvarin_core::cli_help;
    // The TLS layer's process-wide defaults come first; a second initialisation is harmless.
    (void)OPENSSL_init_ssl(0, nullptr);
    // The usage line first, as scripts know it, then every command with its options.
    if (argc < 2) return help::usage_error(full_usage());
    const std::string word = argv[1];
    if (word == HELP_WORD || help::is_help_switch(word)) return help::print_help(full_usage());
    const Args args = Args::parse(std::vector<std::string>(argv + 2, argv + argc));
    for (const auto& command : COMMANDS) {
        if (command.word != word) continue;
        // Help and option checks come before the command reads or creates anything.
        if (asks_help(args)) return help::print_help(std::string("usage: ") + std::string(command.help));
        if (auto unknown = unknown_option(command, args))
            return help::usage_error(std::string("usage: ") + std::string(command.help), "unknown option: --" + *unknown);
        return command.run(word, args);
    }
    std::fputs((std::string(UNKNOWN_COMMAND) + word + "\n").c_str(), stderr);
    std::fputs(full_usage().c_str(), stderr);
    return 2;
}

}  // namespace kelvarin_node::cli
