#pragma once
// The network monitor: one snapshot per cycle from the public gateway's fronts (and the
// JSON-RPC gateway when switched on), the status message and the alerts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "zavelo_vozudida/chat.hpp"

namespace zavelo_vozudida::state {
struct BotState;
}
namespace zavelo_vozudida::http {
class Client;
}

namespace zavelo_vozudida::monitor {

using Json = kelvarin_core::json::GenericJson;

struct NodeInfo {
    uint64_t index = 0;
    std::optional<uint64_t> height;
    bool online = false;
};

struct MonitorSnapshot {
    int64_t updated_at = 0;
    std::optional<uint64_t> latency_ms;
    bool api_ok = false;
    std::optional<std::string> chain_id;
    std::optional<uint64_t> height;
    std::optional<std::string> condition;
    std::vector<NodeInfo> nodes;
    std::optional<uint64_t> validators_total;
    std::optional<uint64_t> validators_online;
    std::optional<uint64_t> explorer_height;
    std::optional<int64_t> explorer_lag;
    bool explorer_error = false;
    std::optional<uint64_t> evm_chain_id;
    std::optional<uint64_t> evm_height;
    std::optional<bool> evm_syncing;
    std::vector<std::string> problems;
    bool healthy = false;
};

inline constexpr uint64_t kMinIntervalSecs = 15;

// The task body: loops for ever (until `stop` is set, for tests).
void run_loop(chat::ChatApi& api, state::BotState& st, chat::Id guild, const bool* stop = nullptr);
MonitorSnapshot fetch_snapshot(state::BotState& st);
std::optional<Json> get_json(const http::Client& client, const std::string& url);
std::optional<Json> evm_rpc(const http::Client& client, const std::string& url, std::string_view method);
std::optional<uint64_t> j_u64(const Json& v, std::initializer_list<std::string_view> keys);
std::optional<uint64_t> parse_hex_u64(const Json& v);
void update_status_message(chat::ChatApi& api, state::BotState& st, chat::Id guild, const MonitorSnapshot& s);
void handle_alerts(chat::ChatApi& api, state::BotState& st, chat::Id guild, const MonitorSnapshot& s);
chat::Embed status_embed(const state::BotState& st, const MonitorSnapshot& s, std::string_view lang);
uint64_t effective_interval(uint64_t configured);
// "%Y-%m-%d %H:%M:%S UTC", or nullopt outside the calendar range.
std::optional<std::string> format_utc(int64_t unix_seconds);

}  // namespace zavelo_vozudida::monitor
