// Mode selection, the usage text and the options each mode accepts.
#include <array>
#include <cstdio>

#include "kelvarin_core/cli_help.hpp"
#include "modes.hpp"

namespace kelvarin_core_cli {
namespace {

namespace help = kelvarin_core::cli_help;

struct ModeEntry {
    std::string_view word;
    modes::Mode run;
    // The request members, the result and one example request.
    std::string_view request;
    std::string_view result;
    std::string_view example;
    bool reads_store = false;  // verify-chain also takes --home DIR or --chain FILE
};

constexpr help::Option INPUT_OPTIONS[] = {{OPT_INPUT}};
constexpr help::Option STORE_OPTIONS[] = {{OPT_INPUT}, {modes::OPT_HOME}, {modes::OPT_CHAIN}};

constexpr std::array<ModeEntry, 11> MODES{{
    {"sign", &modes::sign,
     "{\"algorithm\": name, \"private_key\": the wallet's private_key text, \"message_hex\": hex (default empty)}",
     "{\"signature\": text}",
     R"({"algorithm":"ML-DSA-65","private_key":"<private_key of a wallet>","message_hex":"68656c6c6f"})"},
    {"sigcheck", &modes::sigcheck,
     "{\"algorithm\": name, \"public_key\": text, \"message_hex\": hex (default empty), \"signature\": text}",
     "{\"valid\": true|false}",
     R"({"algorithm":"ML-DSA-65","public_key":"<public_key>","message_hex":"68656c6c6f","signature":"<signature>"})"},
    {"slh-keygen", &modes::slh_keygen,
     "{\"sk_seed\": 16-byte hex, \"sk_prf\": 16-byte hex, \"pk_seed\": 16-byte hex}",
     "{\"public_key\": hex, \"secret_key\": hex}",
     R"({"sk_seed":"000102030405060708090a0b0c0d0e0f","sk_prf":"101112131415161718191a1b1c1d1e1f","pk_seed":"202122232425262728292a2b2c2d2e2f"})"},
    {"genesis", &modes::genesis,
     "{\"initial_address\": address given the supply, \"validators\": [{\"algorithm\": name, \"public_key\": text}, "
     "...], \"supply\": integer, optional \"native_symbol\", \"tx_format\" (\"slim-v2\"), \"evm_mode\" "
     "(\"evm-cancun-v1\"), \"tavro_resources\", \"ecdsa_mode\"}",
     "the chain document {genesis, blocks, state, total_supply, origin}, which verify-chain accepts",
     R"({"initial_address":"kelv1...","validators":[{"algorithm":"ML-DSA-65","public_key":"<key 1>"}, ... 4 or 7 of them],"supply":1000000})"},
    {"propose", &modes::propose,
     "{\"chain\": chain document, \"txs\": [signed transaction, ...]}",
     "{\"header\": block, \"ok\": true, \"state_digest\": text}",
     R"({"chain":<output of genesis>,"txs":[<signed transfer>]})"},
    {"commit", &modes::commit,
     "{\"chain\": chain document, \"block\": certified block}",
     "{\"ok\": true, \"state_digest\": text}",
     R"({"chain":<output of genesis>,"block":<header of propose with its certificate>})"},
    {"replay-txs", &modes::replay_txs,
     "{\"genesis_hash\": text, \"state\": state, \"blocks\": [{\"height\": integer, \"txs\": [...]}, ...]}",
     "{\"final_state_digest\", \"micros\", \"ok\", \"results\": one row per block (rejected blocks recorded), \"txs\"}",
     R"({"genesis_hash":"<genesis hash>","state":<state of a chain>,"blocks":[{"height":1,"txs":[]}]})"},
    {"bench-spec", &modes::bench_spec,
     "the request of replay-txs; a rejected block ends the run with an error",
     "the result of replay-txs",
     R"({"genesis_hash":"<genesis hash>","state":<state of a chain>,"blocks":[{"height":1,"txs":[]}]})"},
    {"verify-chain", &modes::verify_chain,
     "a chain document (standard input or --input FILE), or --home NODE_DIR (a node store), or --chain FILE",
     "{\"blocks\": count, \"final_state_digest\": text, \"ok\": true, \"state_roots\": [...]}",
     R"(kelvarin-core-cli genesis < request.json | kelvarin-core-cli verify-chain)", true},
    {"tavro-call", &modes::tavro_call,
     "exactly {\"contracts\", \"address\", \"function\", \"args\", \"caller\", \"block_height\", \"gas_limit\"}",
     "{\"contracts\", \"events\", \"gas_used\", \"ok\": true, \"return_value\"}",
     R"({"contracts":{...},"address":"<contract>","function":"get","args":[],"caller":"kelv1...","block_height":1,"gas_limit":100000})"},
    {"tavro-verify", &modes::tavro_verify, "a compiled program (the output of tavro-compiler compile)",
     "{\"ok\": true}", R"(<program JSON>)"},
}};

constexpr std::string_view HELP_WORD = "help";

std::string mode_usage(const ModeEntry& m) {
    std::string text = "usage: kelvarin-core-cli " + std::string(m.word) +
                       (m.reads_store ? " [--input FILE | --home DIR | --chain FILE]" : " [--input FILE]") +
                       "  (the request comes from standard input unless --input names a file)\n";
    text += "  request: " + std::string(m.request) + "\n";
    text += "  result:  " + std::string(m.result) + "\n";
    text += "  example: " + std::string(m.example) + "\n";
    return text;
}

std::string full_usage() {
    std::string text =
        "usage: kelvarin-core-cli <mode> [--input FILE]\n"
        "       kelvarin-core-cli <mode> --help\n\n"
        "Reads one JSON request from standard input (or the file named by --input), prints one JSON\n"
        "result line on standard output and exits 0; a failure prints {\"ok\":false,\"error\":...} and exits 1;\n"
        "an unknown mode or option prints this text on standard error and exits 2.\n\n"
        "modes:\n";
    for (const auto& m : MODES) {
        text += "  " + std::string(m.word) + "\n";
        text += "    request: " + std::string(m.request) + "\n";
        text += "    result:  " + std::string(m.result) + "\n";
        text += "    example: " + std::string(m.example) + "\n";
    }
    return text;
}

}  // namespace

int main(const Args& args) {
    if (!args.empty() && (args.front() == HELP_WORD || help::is_help_switch(args.front())))
        return help::print_help(full_usage());
    const ModeEntry* mode = nullptr;
    if (!args.empty())
        for (const auto& m : MODES)
            if (args.front() == m.word) mode = &m;
    if (!mode) {
        // The error line stays the one scripts read; the usage goes beside it for a person.
        std::fputs((error_text(E_UNKNOWN_MODE) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return help::usage_error(full_usage());
    }
    const std::span<const std::string> rest(args.begin() + 1, args.end());
    const auto options = mode->reads_store ? std::span<const help::Option>(STORE_OPTIONS)
                                           : std::span<const help::Option>(INPUT_OPTIONS);
    if (auto handled = help::check(rest, options, mode_usage(*mode))) return *handled;
    auto result = mode->run(args);
    if (!result) fail(result.error().message);
    print_json(*result);
    return 0;
}

}  // namespace kelvarin_core_cli
