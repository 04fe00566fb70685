// Argument parsing, dispatch and the steps shared by the commands of solana-span.
#include <algorithm>

#include "kelvarin_bridge_tools/base58.hpp"
#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/text.hpp"
#include "kelvarin_bridge_tools/pretty.hpp"
#include "kelvarin_bridge_tools/relayer.hpp"
#include "kelvarin_bridge_tools/transport.hpp"
#include "kelvarin_core/utf8.hpp"
#include "kelvarin_span_relay/deployment.hpp"
#include "solana_span/solana_span.hpp"

namespace solana_span {

namespace {

using Handler = Text<Json> (*)(const Opts&);

// run() scans this table from the top and calls the handler of the first word equal to the
// command. A handler takes only the parsed options and returns either the JSON to print or an
// error text, so a new command needs a row here and no other change to the dispatch.
const std::pair<std::string_view, Handler> COMMANDS[] = {
    {"gen-keypair", cmd_gen_keypair},
    {"pubkey", cmd_pubkey},
    {"config", cmd_config},
    {"balance", cmd_balance},
    {"token-amount", cmd_token_amount},
    {"setup", cmd_setup},
    {"update-attesters", cmd_update_attesters},
    {"deploy", cmd_deploy},
    {"mint", cmd_mint},
    {"burn", cmd_burn},
    {"verify-burn", cmd_verify_burn},
};

}  // namespace

// Gives back a pointer into the option map, or null when the option was not given. The pointer is
// only good while this Opts lives and the entry stays in place, so callers copy the text if they
// need it longer.
const std::string* Opts::get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

// The lookup behind options a command can't do without: it copies the value out, or builds an
// error that ends with the option's bare name. An option given with an empty value counts as
// present.
Text<std::string> Opts::require(std::string_view name) const {
    if (const std::string* v = get(name)) return *v;
    return std::unexpected(std::string(ERR_REQUIRED) + std::string(name));
}

// Options are read as strict name and value pairs after the command word. With mint --payer
// p.json, i = 1 stores payer = p.json and i = 3 ends the loop. The word after a name is taken as
// its value even if it starts with dashes.
Text<Json> run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? std::string() : args[0];
    Opts opts;
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) return std::unexpected("unrecognized argument: " + arg);
        std::string name = arg.substr(2);
        if (i + 1 >= args.size()) return std::unexpected("argument --" + name + ": expected one argument");
        opts.set(std::move(name), args[i + 1]);
    }
    // The command word is looked up only after the options parsed, so a malformed option is
    // reported first, even for an unknown command. An empty argument list gives an empty command,
    // which matches no row and ends in the usage text.
    for (const auto& [word, handler] : COMMANDS)
        if (word == command) return handler(opts);
    return std::unexpected(std::string(USAGE));
}

// Turns the result into an exit status: 0 with the JSON appended to out, or 1 with one error line
// appended to err. It writes to neither stream itself, so the caller decides where the text goes.
int main_with(const std::vector<std::string>& args, std::string& out, std::string& err) {
    auto result = run(args);
    if (!result) {
        err += "error: " + result.error() + "\n";
        return 1;
    }
    out += print_json(*result);
    return 0;
}

Text<kb::Key> program_id_step(const Opts& opts) {
    const std::string* given = opts.get("program-id");
    // The built-in program id goes through the same decoding as one given by the user, so a
    // malformed id of either kind comes back as an error text.
    auto key = kb::base58::b58decode_pubkey(given ? *given : std::string(kelvarin_span_relay::BRIDGE_PROGRAM_ID));
    if (!key) return std::unexpected(key.error().text());
    return *key;
}

Text<kb::solana_rpc::SolanaRPC> client(const Opts& opts) {
    std::string endpoint;
    // An explicit --rpc-url wins over --cluster. Only the cluster name local selects the local
    // endpoint; without it the devnet endpoint is used.
    if (const std::string* url = opts.get("rpc-url")) endpoint = *url;
    else if (const std::string* cluster = opts.get("cluster"); cluster && *cluster == "local") endpoint = LOCALNET_RPC;
    else endpoint = kelvarin_span_relay::SOLANA_DEVNET_RPC;
    auto transport = std::make_shared<kb::transport::HttpTransport>(kb::transport::HttpTransport::make());
    auto rpc = kb::solana_rpc::SolanaRPC::make(endpoint, std::move(transport));
    if (!rpc) return std::unexpected(rpc.error().text());
    return std::move(*rpc);
}

std::string print_json(const Json& value) { return kb::pretty::pretty(value) + "\n"; }

Text<std::string> read_text_file(const std::string& path) {
    auto data = kb::files::read_file(path);
    // The check runs only when the read succeeded. After a failed read, data already holds the
    // error and is returned as it is.
    if (data && !kelvarin_core::utf8::valid(*data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return data;
}

// Both failures, reading and parsing, name the path, because a command may take several files and
// the user must see which one is at fault.
Text<Json> read_json_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected("cannot read " + path + ": " + text.error());
    auto value = Json::parse(*text);
    if (!value) return std::unexpected(path + " is not valid JSON: " + value.error());
    return std::move(*value);
}

// The option's value is the path of a key file, not the key itself. Name is given without its
// dashes, as get() expects it.
Text<kb::solana_relayer::Keypair> load_keypair_option(const Opts& opts, std::string_view name) {
    auto path = opts.require(name);
    if (!path) return std::unexpected(path.error());
    auto kp = kb::solana_relayer::load_keypair(*path);
    if (!kp) return std::unexpected(kp.error().text());
    return *kp;
}

// Finds the configuration account at the address derived from the program id and returns that
// address with the decoded contents, so callers need not derive it again.
Text<std::pair<kb::Key, kb::solana::BridgeConfig>> read_config(kb::solana_rpc::SolanaRpcLike& rpc, const kb::Key& program) {
    const kb::Key address = kb::solana::config_pda(program).first;
    auto account = rpc.get_account_info(address);
    if (!account) return std::unexpected(account.error().text());
    // Two layers are opened here: the outer one fails when the cluster could not be asked, the
    // inner one is empty when it answered that there is no such account. The second case gets its
    // own message.
    if (!*account) return std::unexpected(std::string(ERR_CONFIG_MISSING));
    auto config = kb::solana::decode_config((*account)->data);
    if (!config) return std::unexpected(config.error().text());
    return std::pair{address, std::move(*config)};
}

std::vector<std::string> path_list(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // The text "a, b," gives three items: "a" from position 0, " b" trimmed to "b" from
        // position 2, and an empty one from position 5, the end of the text. Empty items are kept,
        // so an empty text gives one empty item and the consumer must deal with it.
        out.emplace_back(kb::text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

Text<kb::solana::AttesterSet> attester_set(std::string_view text) {
    auto set = kb::solana::AttesterSet::create(path_list(text));
    if (!set) return std::unexpected(set.error().text());
    return std::move(*set);
}

// Loads the attester key files and checks them against the bridge configuration on the cluster
// before building the coordinator. The key files are read first, so a bad path fails without a
// request to the cluster.
Text<CoordinatorBundle> coordinator_for(const Opts& opts, kb::solana_rpc::SolanaRpcLike& rpc, const kb::Key& program) {
    auto list = opts.require("attester-keypairs");
    if (!list) return std::unexpected(list.error());
    std::vector<kb::solana_relayer::Keypair> keypairs;
    for (const auto& path : path_list(*list)) {
        auto kp = kb::solana_relayer::load_keypair(path);
        if (!kp) return std::unexpected(kp.error().text());
        keypairs.push_back(*kp);
    }
    std::vector<std::string> given_keys;
    std::vector<kb::wallet::Wallet> wallets;
    for (const auto& kp : keypairs) {
        given_keys.push_back(kb::hex_encode(kp.public_key()));
        wallets.push_back(kb::wallet::Wallet::from_demo_seed(kp.secret()));
    }
    // This set is built only to see whether the given keys pass the rules of create, and is then
    // dropped. The coordinator gets the set built from the cluster's keys below.
    if (auto given = kb::solana::AttesterSet::create(given_keys); !given) return std::unexpected(given.error().text());
    auto config = read_config(rpc, program);
    if (!config) return std::unexpected(config.error());
    const auto& onchain = config->second.attesters;
    for (const auto& kp : keypairs)
        if (std::find(onchain.begin(), onchain.end(), kp.public_key()) == onchain.end())
            return std::unexpected(std::string(ERR_NOT_ATTESTER));
    // The given keys may be a part of the configured attesters, but there must be at least as many
    // as the threshold. With a threshold of 3, two key files are refused and three go on.
    if (keypairs.size() < config->second.threshold) return std::unexpected(std::string(ERR_TOO_FEW));
    std::vector<std::string> onchain_hex;
    for (const auto& k : onchain) onchain_hex.push_back(kb::hex_encode(k));
    auto set = kb::solana::AttesterSet::create(onchain_hex);
    if (!set) return std::unexpected(set.error().text());
    // The threshold that create works out for the configured keys must equal the stored one.
    // Otherwise the coordinator would count signatures by a different rule than the configuration
    // states.
    if (set->threshold != config->second.threshold) return std::unexpected(std::string(ERR_THRESHOLD));
    return CoordinatorBundle{kb::solana_coord::SolanaSpanCoordinator(std::move(*set), program, config->second.mint),
                             std::move(wallets)};
}

Text<CoordinatorSession> open_coordinator(const Opts& opts) {
    auto program = program_id_step(opts);
    if (!program) return std::unexpected(program.error());
    auto rpc = client(opts);
    if (!rpc) return std::unexpected(rpc.error());
    auto bundle = coordinator_for(opts, *rpc, *program);
    if (!bundle) return std::unexpected(bundle.error());
    // The bundle keeps no reference to rpc, which was only borrowed to read the configuration, so
    // the client can be moved into the session after the bundle is built.
    return CoordinatorSession{std::move(*rpc), std::move(*bundle)};
}

// Reports the balance of the account at the time of this call, not the change made by the
// transaction. A caller that wants the transaction's effect included must wait for it first, as
// cmd_mint does.
Text<Json> token_report(kb::solana_rpc::SolanaRpcLike& rpc, const std::string& signature, const kb::Key& ata) {
    auto amount = kb::solana_relayer::token_amount(rpc, ata);
    if (!amount) return std::unexpected(amount.error().text());
    Json out = Json::object();
    out.insert("signature", signature);
    out.insert("ata", kb::base58::b58encode(ata));
    out.insert("token_amount", *amount);
    return out;
}

Json key_object(const kb::Key& key) {
    Json v = Json::object();
    v.insert("pubkey", kb::base58::b58encode(key));
    v.insert("pubkey_hex", kb::hex_encode(key));
    return v;
}

}  // namespace solana_span
