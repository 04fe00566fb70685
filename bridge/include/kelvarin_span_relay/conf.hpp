#pragma once
// Settings, build constants and small helpers shared by the two bridge services (relay and
// attester), and the record of a checked bridge intent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_bridge_tools/hex.hpp"
#include "kelvarin_bridge_tools/solana.hpp"
#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_span_relay/deployment.hpp"

namespace kelvarin_span_relay {

using i128 = __int128;
using Json = kelvarin_core::json::GenericJson;

inline constexpr std::string_view DEFAULT_DASHBOARD_URL = "http://127.0.0.1:8765";
inline constexpr std::string_view DEFAULT_ATTESTER_URL = "http://127.0.0.1:18778";
inline constexpr std::string_view DEFAULT_EXPLORER_URL = "http://127.0.0.1:8770";
inline constexpr i128 DEFAULT_PER_TX_CAP = 100;
inline constexpr i128 DEFAULT_DAILY_CAP = 500;
inline constexpr std::string_view STOP_FILE = "STOP";
inline constexpr std::string_view NETWORK_FILE = "network.json";
// The chain's transaction formats the relay can sign: the first one, and the slim second one.
inline constexpr std::string_view TX_FORMAT_V1 = "v1";
inline constexpr std::string_view TX_FORMAT_SLIM_V2 = "slim-v2";

struct Conf {
    std::string home;
    std::string bridge_dir;
    std::string explorer_url;
    std::string dashboard_url;
    std::string solana_rpc_url;
    std::string attester_url;
    i128 per_tx_cap = DEFAULT_PER_TX_CAP;
    i128 daily_cap = DEFAULT_DAILY_CAP;
    // The chain and the Solana deployment served: the genesis hash (BRIDGE_RESIDENT_GENESIS, else
    // the build's), the wrapped-token mint (BRIDGE_WRAPPED_MINT, else the build's) and the chain's
    // transaction format (BRIDGE_TX_FORMAT; empty while unknown). `read_home` takes the genesis
    // and the format from the devnet home when it has a network.json.
    std::string genesis{RESIDENT_GENESIS};
    std::string wrapped_mint{WRAPPED_MINT};
    std::string tx_format;

    static Conf from_env();
    // Reads <home>/network.json when it exists: its genesis hash must agree with a genesis set in
    // the environment, and its transaction format must be one the relay can sign.
    std::expected<void, std::string> read_home();
    // Ready to serve: a resident genesis other than the all-zero placeholder.
    std::expected<void, std::string> check_genesis() const;
    // True while <bridge_dir>/STOP exists (links followed); looked up afresh on every call.
    bool stopped() const;
};

// The variable's value, or the default when unset or not valid UTF-8; an empty value stays empty.
std::string env_or(const char* name, std::string_view fallback);
// A whole decimal signed 128-bit integer, or the default.
i128 env_i128(const char* name, i128 fallback);
std::optional<i128> parse_i128(std::string_view text);
std::string i128_text(i128 v);
// An integer as a JSON number: whole within 64 bits (every amount and cap in practice).
Json i128_json(i128 v);
uint64_t now_unix();
std::string today_utc();
std::string civil_date(uint64_t unix_seconds);
bool is_hex64(std::string_view text);
kelvarin_bridge_tools::Key program_id();
// The gateway address, computed by the chain's and the bridge library's canonical JSON alike.
std::string gateway_evm_address();

struct IntentRec {
    i128 amount = 0;
    std::string lock_id;
    std::string owner;
    std::string dest_address;
    std::string dest_mint;
    std::string genesis;
    std::string algorithm;
    std::string public_key;
    Json intent;

    kelvarin_bridge_tools::solana::IntentPayload coordinator_payload() const;
};

}  // namespace kelvarin_span_relay
