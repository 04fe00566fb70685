#pragma once
// solana-span: the operator's one-shot command line for the Solana side of the bridge. One run,
// one command; the result is one JSON document on standard output, a failure one line on
// standard error after "error: ".
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/solana_coord.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"
#include "kelvarin_bridge_tools/wallet.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace solana_span {

namespace kb = kelvarin_bridge_tools;
using Json = kelvarin_core::json::GenericJson;
template <class T>
using Text = std::expected<T, std::string>;

inline constexpr std::string_view USAGE =
    "usage: solana-span <gen-keypair|pubkey|config|balance|token-amount|setup|update-attesters|deploy|mint|burn|"
    "verify-burn> [options]";
inline constexpr std::string_view LOCALNET_RPC = "http://127.0.0.1:8899";
inline constexpr std::string_view ERR_REQUIRED = "the following arguments are required: --";
inline constexpr std::string_view ERR_CONFIG_MISSING = "bridge config not initialised";
inline constexpr std::string_view ERR_NOT_ATTESTER = "a provided attester keypair is not in the on-chain config attester set";
inline constexpr std::string_view ERR_TOO_FEW = "fewer attester keypairs provided than the on-chain threshold";
inline constexpr std::string_view ERR_THRESHOLD = "on-chain config threshold is not the quorum of its set";
inline constexpr double DEFAULT_PACE_SECS = 0.6;

// Option name (without "--") to value; a repeated name keeps its last value.
class Opts {
public:
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    const std::string* get(std::string_view name) const;
    Text<std::string> require(std::string_view name) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Parses the arguments after the program name and runs the command: the document to print,
// or the error text.
Text<Json> run(const std::vector<std::string>& args);
// The whole program: writes the output or the error line and gives the exit status.
int main_with(const std::vector<std::string>& args, std::string& out, std::string& err);

// Shared steps of the commands.
Text<kb::Key> program_id_step(const Opts& opts);
Text<kb::solana_rpc::SolanaRPC> client(const Opts& opts);
std::string print_json(const Json& value);
// The whole file as UTF-8 text; the error is the system's text alone.
Text<std::string> read_text_file(const std::string& path);
// The keypair file named by a required option.
Text<kb::solana_relayer::Keypair> load_keypair_option(const Opts& opts, std::string_view name);
Text<Json> read_json_file(const std::string& path);
Text<std::pair<kb::Key, kb::solana::BridgeConfig>> read_config(kb::solana_rpc::SolanaRpcLike& rpc, const kb::Key& program);
Text<kb::solana::AttesterSet> attester_set(std::string_view text);
std::vector<std::string> path_list(std::string_view text);

struct CoordinatorBundle {
    kb::solana_coord::SolanaSpanCoordinator coordinator;
    std::vector<kb::wallet::Wallet> wallets;
};
Text<CoordinatorBundle> coordinator_for(const Opts& opts, kb::solana_rpc::SolanaRpcLike& rpc, const kb::Key& program);

// What the lock commands (mint, burn, verify-burn) begin with: program id, endpoint and coordinator.
struct CoordinatorSession {
    kb::solana_rpc::SolanaRPC rpc;
    CoordinatorBundle bundle;
};
Text<CoordinatorSession> open_coordinator(const Opts& opts);
// The result of a confirmed mint or burn: its signature, the token account and what it now holds.
Text<Json> token_report(kb::solana_rpc::SolanaRpcLike& rpc, const std::string& signature, const kb::Key& ata);

// A public key as {"pubkey": base58, "pubkey_hex": hex}.
Json key_object(const kb::Key& key);

// An unsigned 64-bit decimal with an optional "+".
std::optional<uint64_t> parse_amount(std::string_view text);

Text<Json> cmd_gen_keypair(const Opts& opts);
Text<Json> cmd_pubkey(const Opts& opts);
Text<Json> cmd_balance(const Opts& opts);
Text<Json> cmd_token_amount(const Opts& opts);
Text<Json> cmd_setup(const Opts& opts);
Text<Json> cmd_update_attesters(const Opts& opts);
Text<Json> cmd_config(const Opts& opts);
Text<Json> cmd_deploy(const Opts& opts);
Text<Json> cmd_burn(const Opts& opts);
Text<Json> cmd_mint(const Opts& opts);
Text<Json> cmd_verify_burn(const Opts& opts);

}  // namespace solana_span
