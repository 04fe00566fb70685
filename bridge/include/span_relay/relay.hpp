#pragma once
// span-relay: registers bridge intents, follows the chain's bridge locks, gathers attestations,
// submits mints and releases on the chain and mints on Solana, and keeps one record per lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin_bridge_tools/chain_state.hpp"
#include "kelvarin_bridge_tools/keypair.hpp"
#include "kelvarin_bridge_tools/solana_coord.hpp"
#include "kelvarin_bridge_tools/solana_rpc.hpp"
#include "kelvarin_core/json.hpp"
#include "kelvarin_span_relay/chain.hpp"
#include "kelvarin_span_relay/conf.hpp"
#include "kelvarin_span_relay/http.hpp"

namespace span_relay {

namespace kb = kelvarin_bridge_tools;
using kb::solana_relayer::Keypair;
using kelvarin_span_relay::Conf;
using kelvarin_span_relay::i128;
using kelvarin_span_relay::Json;
using kelvarin_span_relay::Lock;
using kelvarin_span_relay::Req;
using kelvarin_span_relay::Resp;
template <class T>
using Text = std::expected<T, std::string>;

inline constexpr uint16_t RELAY_PORT = 18777;
inline constexpr int POLL_INTERVAL_SECS = 15;
inline constexpr size_t ATTESTER_KEYS = 4;
inline constexpr uint64_t SIGNATURE_LIST_LIMIT = 20;
// Pages of a signature search; a longer listing is refused rather than read without end.
inline constexpr size_t MAX_SIGNATURE_PAGES = 250;

inline constexpr std::string_view ERR_CONFIG_NOT_FOUND = "bridge config account not found on Solana";
inline constexpr std::string_view ERR_KEY_NOT_IN_SET = "a loaded attester keypair is not in the on-chain config attester set";
inline constexpr std::string_view ERR_TOO_FEW_KEYS = "fewer attester keypairs loaded than the on-chain threshold";
inline constexpr std::string_view ERR_THRESHOLD = "on-chain config threshold is not the quorum of its set";
inline constexpr std::string_view ERR_VANISHED = "record vanished";
inline constexpr std::string_view ERR_DAILY_CAP = "daily bridge cap reached (relay)";
inline constexpr std::string_view ERR_BURNED_UNVERIFIED = "lock is burned but no verified Solana burn is on record";
inline constexpr std::string_view ERR_STOPPED = "bridge is stopped by the emergency switch";
inline constexpr std::string_view ERR_SAVE = "cannot save the relay state";
inline constexpr std::string_view ERR_NO_CHAIN_PROOF = "no Solana mint: ";
inline constexpr std::string_view ERR_TX_FORMAT =
    "the chain's transaction format is unknown: set ZAVELO_HOME to the devnet home (network.json) or "
    "BRIDGE_TX_FORMAT to v1 or slim-v2";

struct RelayState {
    std::map<std::string, Json> records;
    std::string day;
    i128 solana_minted = 0;
};

// The relay state file; an empty state when there is none. A file that cannot be read or is not a
// state file is an error: starting empty would forget records and restart the daily book at 0.
Text<RelayState> load_state(const std::string& path);
std::string state_text(const RelayState& state);
// Sets "last_error" (null without a message) and "updated_at" of an existing record.
void set_error(std::map<std::string, Json>& records, const std::string& lock_id, const std::optional<std::string>& message);

struct CoordinatorBundle {
    kb::solana_coord::SolanaSpanCoordinator coordinator;
    std::vector<kb::wallet::Wallet> wallets;
};

struct Service {
    Conf conf;
    Keypair payer;
    std::vector<Keypair> attesters;
    kelvarin_core::json::Json wallet;  // the relay's chain signing identity
    std::string address;
    std::string state_path;
    mutable std::mutex mu;
    RelayState state;  // guarded by mu

    // Writes `next` as the state file (temp file, then rename) and only then makes it the state;
    // on failure the state and the file stay as they were. Caller holds mu.
    bool store(RelayState next);
    static Text<kb::solana_rpc::SolanaRPC> rpc(const std::string& url);
    Text<CoordinatorBundle> coordinator(kb::solana_rpc::SolanaRpcLike& rpc) const;
    static kb::chain_state::ChainStateView state_view(const std::string& genesis, const std::vector<Lock>& locks);
    // Takes mu, sets the member of an existing record and "updated_at" and stores the state;
    // false when it could not be saved (nothing changed).
    bool set_field(const std::string& lock_id, const std::string& member, Json value);
};

// Peers of the state machine.
Text<Json> request_attestations(const Service& service, std::string_view action, const Json& intent,
                                const std::optional<std::string>& burn_signature);
Text<std::optional<std::string>> recover_mint_signature(const std::string& solana_url, std::string_view lock_id);
Text<std::string> submit_internal(const Service& service, std::string_view kind, i128 amount, const Json& payload);
// Successful signatures that the cluster lists for an address, all pages, newest first.
Text<std::vector<std::string>> successful_signatures(kb::solana_rpc::SolanaRPC& rpc, const kb::Key& address);
// Of those, oldest first, the successful transactions with an instruction that `carries` accepts.
Text<std::vector<std::string>> bridge_signatures(kb::solana_rpc::SolanaRPC& rpc, const kb::Key& address,
                                                 const std::function<bool(const kb::solana::ParsedInstruction&)>& carries);

// The lock state machine.
void poll_once(Service& service);
Text<void> advance(Service& service, const std::vector<Lock>& locks, const std::string& lock_id);

// The HTTP API.
Resp handle_intent(Service& service, const Req& req);
Resp handle_status(Service& service, const Req& req);
Resp handle_burn_tx(Service& service, const Req& req);
Resp handle_burn_notify(Service& service, const Req& req);
Resp route(Service& service, const Req& req);
std::string phase_of(const Json* record, const Lock* lock, bool explorer_read);

// Entry: init-wallet, or the service (which returns only on failure).
int init_wallet(const Conf& conf, std::string& out, std::string& err);
// Checks the keys, reads the devnet home, loads the state and builds the service; the error line
// on failure.
Text<std::shared_ptr<Service>> start_service(Conf conf);
int relay_main(const std::vector<std::string>& args);

}  // namespace span_relay
