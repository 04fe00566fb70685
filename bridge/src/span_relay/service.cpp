// The relay's records, daily book and state file, and its on-chain coordinator set-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kelvarin_bridge_tools/files.hpp"
#include "kelvarin_bridge_tools/pretty.hpp"
#include "kelvarin_bridge_tools/transport.hpp"
#include "span_relay/relay.hpp"

namespace span_relay {

// Keeps the relay's records and its daily minted total in one JSON file, and builds the RPC
// client, the coordinator and the chain view the relay works with. load_state and state_text are
// two halves of one format, so a member added to one has to be added to the other. A change
// follows the pattern of set_field: under the mutex, copy the state, edit the copy and give it to
// store, which writes the file first and then replaces the state in memory.
Text<RelayState> load_state(const std::string& path) {
    RelayState state;
    struct stat st{};
    // Only a path that does not exist gives an empty state. lstat does not follow links, so a link
    // with a missing target counts as present and fails in the read below, instead of starting the
    // relay with no records.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return state;
    const auto text = kb::files::read_file(path);
    if (!text) return std::unexpected("cannot read relay state " + path + ": " + text.error());
    // Damage is returned as an error, since going on with an empty state would forget the records
    // and what was minted that day.
    const auto damaged = [&](const std::string& why) {
        return std::unexpected("relay state " + path + " is damaged (" + why +
                               "); repair it or move it aside before starting");
    };
    auto doc = Json::parse(*text);
    if (!doc) return damaged(doc.error());
    if (!doc->is_object()) return damaged("not a JSON object");
    if (const Json* records = doc->get("records")) {
        if (!records->is_object()) return damaged("\"records\" is not an object");
        for (const auto& [key, record] : *records->as_object()) state.records[key] = record;
    }
    if (const Json* daily = doc->get("daily")) {
        if (!daily->is_object()) return damaged("\"daily\" is not an object");
        if (const Json* day = daily->get("day")) {
            if (!day->is_string()) return damaged("\"daily\".\"day\" is not a string");
            state.day = *day->as_string();
        }
        if (const Json* minted = daily->get("solana_minted")) {
            // A whole number may be held signed or unsigned. A text, or a number above INT64_MAX,
            // is reported as damage and not read as 0, which would lose the day's total.
            if (const auto* i = std::get_if<int64_t>(&minted->variant())) state.solana_minted = *i;
            else if (const auto* u = std::get_if<uint64_t>(&minted->variant());
                     u && *u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                state.solana_minted = static_cast<i128>(*u);
            else return damaged("\"daily\".\"solana_minted\" is not a whole amount");
        }
    }
    return state;
}

std::string state_text(const RelayState& state) {
    Json records = Json::object();
    for (const auto& [key, record] : state.records) records.insert(key, record);
    Json daily = Json::object();
    daily.insert("day", Json(state.day));
    // The total has to stay within INT64_MAX: i128_json would still write 2^63 exactly, but
    // load_state refuses to read it back.
    daily.insert("solana_minted", kelvarin_span_relay::i128_json(state.solana_minted));
    Json top = Json::object();
    top.insert("records", std::move(records));
    top.insert("daily", std::move(daily));
    return kb::pretty::pretty(top);
}

// Takes no lock itself, so the caller holds mu, as set_field does. When it returns false, the
// state in memory is unchanged.
bool Service::store(RelayState next) {
    // Flushed before the rename, so a crash leaves the old file or the new one, never a torn one;
    // memory follows the file, so nothing is reported done that a restart would forget.
    if (!kb::files::write_file_atomic(state_path, state_text(next))) return false;
    state = std::move(next);
    return true;
}

Text<kb::solana_rpc::SolanaRPC> Service::rpc(const std::string& url) {
    auto transport = std::make_shared<kb::transport::HttpTransport>(kb::transport::HttpTransport::make());
    auto client = kb::solana_rpc::SolanaRPC::make(url, std::move(transport));
    if (!client) return std::unexpected(client.error().text());
    return std::move(*client);
}

// Gives out a coordinator only when the local keys fit the config account on the chain. Each local
// key must be in the config's attester list, so with a threshold of 3 even four local keys fail if
// one of them is not listed.
Text<CoordinatorBundle> Service::coordinator(kb::solana_rpc::SolanaRpcLike& rpc) const {
    const kb::Key program = kelvarin_span_relay::program_id();
    const kb::Key config_address = kb::solana::config_pda(program).first;
    auto account = rpc.get_account_info(config_address);
    if (!account) return std::unexpected(account.error().text());
    if (!*account) return std::unexpected(std::string(ERR_CONFIG_NOT_FOUND));
    auto config = kb::solana::decode_config((*account)->data);
    if (!config) return std::unexpected(config.error().text());
    for (const auto& kp : attesters)
        if (std::find(config->attesters.begin(), config->attesters.end(), kp.public_key()) == config->attesters.end())
            return std::unexpected(std::string(ERR_KEY_NOT_IN_SET));
    if (attesters.size() < config->threshold) return std::unexpected(std::string(ERR_TOO_FEW_KEYS));
    std::vector<std::string> keys;
    for (const auto& k : config->attesters) keys.push_back(kb::hex_encode(k));
    auto set = kb::solana::AttesterSet::create(keys);
    if (!set) return std::unexpected(set.error().text());
    // The set is created from the keys alone and brings its own threshold. If the chain's config
    // holds another number, the two would disagree on how many attestations are enough.
    if (set->threshold != config->threshold) return std::unexpected(std::string(ERR_THRESHOLD));
    std::vector<kb::wallet::Wallet> wallets;
    // The wallets follow the order of the local attesters, not the order of the config's list.
    for (const auto& kp : attesters) wallets.push_back(kb::wallet::Wallet::from_demo_seed(kp.secret()));
    return CoordinatorBundle{kb::solana_coord::SolanaSpanCoordinator(std::move(*set), program, config->mint),
                             std::move(wallets)};
}

kb::chain_state::ChainStateView Service::state_view(const std::string& genesis, const std::vector<Lock>& locks) {
    kb::chain_state::ChainStateView view;
    view.genesis_hash = genesis;
    for (const auto& l : locks) {
        // The explorer gives 64-bit values; anything wider would not be a chain amount.
        const auto amount = static_cast<int64_t>(l.amount);
        view.set_lock({l.height, l.id, l.owner, l.dest_evm, l.status, amount});
    }
    return view;
}

// Changes only the map it is given and writes no file, so the message lasts only if the caller
// stores the state afterwards. An unknown lock id is ignored. Without a message, last_error is
// overwritten with a default value, so that an old error does not linger.
void set_error(std::map<std::string, Json>& records, const std::string& lock_id, const std::optional<std::string>& message) {
    auto it = records.find(lock_id);
    if (it == records.end()) return;
    it->second.insert("last_error", message ? Json(*message) : Json());
    it->second.insert("updated_at", Json(kelvarin_span_relay::now_unix()));
}

// For an unknown lock id the unchanged copy is still stored, so true means that the file was
// written, not that the record exists.
bool Service::set_field(const std::string& lock_id, const std::string& member, Json value) {
    // Held from the copy until store is done; otherwise a change made in between by another holder
    // of mu would be overwritten by this older copy.
    std::lock_guard lock(mu);
    RelayState next = state;
    if (auto it = next.records.find(lock_id); it != next.records.end()) {
        it->second.insert(member, std::move(value));
        it->second.insert("updated_at", Json(kelvarin_span_relay::now_unix()));
    }
    return store(std::move(next));
}

}  // namespace span_relay
