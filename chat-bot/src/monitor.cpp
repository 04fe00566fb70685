/*
 * Polls the dashboard, the explorer and, if enabled, an EVM node, condenses the answers into a
 * MonitorSnapshot and publishes it to chat. run_loop drives the rounds: fetch_snapshot collects, a
 * copy is stored in st.monitor, then update_status_message and handle_alerts work from the same
 * snapshot. Values a server did not deliver stay empty and do not abort the round, and
 * status_embed shows them as unavailable. The posting functions remember message ids, health and
 * alert times as per-guild settings in st.db, and their next decisions depend on these.
 */
#include "zavelo_vozudida/monitor.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "zavelo_vozudida/config.hpp"
#include "zavelo_vozudida/log.hpp"
#include "zavelo_vozudida/state.hpp"
#include "zavelo_vozudida/util.hpp"

namespace zavelo_vozudida::monitor {
namespace {

constexpr std::string_view kTarget = "zavelo_vozudida::monitor";
constexpr auto kJsonTimeout = std::chrono::seconds(10);
constexpr auto kRpcTimeout = std::chrono::seconds(5);

// Tries the keys in order and takes the first that holds a string. A key with a value of another
// type is passed over, so the order of the list is the order of preference.
std::optional<std::string> first_string(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (auto* v = obj.get(k); v && v->as_string()) return *v->as_string();
    return std::nullopt;
}

std::string opt_text(const std::optional<uint64_t>& v, const std::string& unavailable) {
    return v ? std::to_string(*v) : unavailable;
}

}  // namespace

// Raises intervals below kMinIntervalSecs, zero included, so that a small setting cannot turn
// run_loop into a busy loop.
uint64_t effective_interval(uint64_t configured) { return configured < kMinIntervalSecs ? kMinIntervalSecs : configured; }

// Transport errors, statuses outside 200 to 299 and unparsable bodies all come back as nullopt, so
// callers cannot tell them apart.
std::optional<Json> get_json(const http::Client& client, const std::string& url) {
    auto r = client.request("GET", url, {{"Accept", "application/json"}}, std::nullopt, kJsonTimeout);
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    auto j = Json::parse(r->body);
    if (!j) return std::nullopt;
    return *j;
}

// Sends a JSON-RPC 2.0 call without parameters and returns its result member. The HTTP status is
// not examined; an error reply without a result gives nullopt.
std::optional<Json> evm_rpc(const http::Client& client, const std::string& url, std::string_view method) {
    Json body = Json::object();
    body.insert("id", 1);
    body.insert("jsonrpc", "2.0");
    body.insert("method", std::string(method));
    body.insert("params", Json(Json::Array{}));
    auto r = client.request("POST", url, {{"Content-Type", "application/json"}}, body.dump(), kRpcTimeout);
    if (!r) return std::nullopt;
    auto j = Json::parse(r->body);
    if (!j) return std::nullopt;
    auto* res = j->get("result");
    if (res == nullptr) return std::nullopt;
    return *res;
}

// Accepts a number or a string holding one, since either form may appear under a key. A value that
// is neither does not end the search: with {"height": null, "tip": "42"} the keys height, tip give
// 42.
std::optional<uint64_t> j_u64(const Json& v, std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        auto* m = v.get(k);
        if (m == nullptr) continue;
        if (auto u = m->as_u64()) return u;
        if (auto* s = m->as_string())
            if (auto u = config::parse_u64(*s)) return u;
    }
    return std::nullopt;
}

// Reads a hex quantity such as "0x1a", which gives 26. The prefix and a plus sign are stripped
// first because std::from_chars accepts neither. Empty digits, as in "0x", trailing characters and
// values beyond 64 bits give nullopt.
std::optional<uint64_t> parse_hex_u64(const Json& v) {
    auto* s = v.as_string();
    if (s == nullptr) return std::nullopt;
    std::string_view t = *s;
    while (t.starts_with("0x")) t.remove_prefix(2);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 16);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return out;
}

// The order of steps matters: problems are judged only after all sources have been read, and
// healthy follows from the list of problems. Problem texts are rendered in English here, whatever
// language the snapshot is later shown in.
MonitorSnapshot fetch_snapshot(state::BotState& st) {
    const auto& cfg = st.config;
    const auto& tr = st.i18n;
    MonitorSnapshot s;
    s.updated_at = db::now_ts();
    auto t0 = std::chrono::steady_clock::now();
    auto status = get_json(*st.http, cfg.dashboard_api_base + "/api/status");
    // Taken before the status check, so a failed request also records how long it took.
    s.latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    // Without the dashboard the round ends here: the explorer and the EVM node are not asked, and
    // the one problem reported is the unreachable API.
    if (!status) {
        s.problems.push_back(tr.t("en", "monitor.problem.api_unreachable"));
        s.healthy = false;
        return s;
    }
    s.api_ok = true;
    const Json& j = *status;
    s.chain_id = first_string(j, {"chain_id", "chainId", "network"});
    s.height = j_u64(j, {"height", "latest_height", "tip", "block_height"});
    s.condition = first_string(j, {"network_condition", "condition"});
    if (auto* nodes = j.get("nodes"); nodes && nodes->as_array()) {
        uint64_t pos = 0;
        for (const auto& n : *nodes->as_array()) {
            NodeInfo info;
            // A node without a usable index gets its position in the array, counted from 0.
            info.index = j_u64(n, {"index", "id"}).value_or(pos);
            auto* on = n.get("online");
            // Only a JSON true counts as online; a missing member or the string "true" means
            // offline.
            info.online = on && *on == Json(true);
            info.height = j_u64(n, {"height", "latest_height"});
            s.nodes.push_back(info);
            ++pos;
        }
    }
    auto* validators = j.get("validators");
    // validators may be a count or a list. A number is taken as it is, a list is counted, and for
    // anything else the length of nodes serves as the total.
    bool is_number = validators && (std::holds_alternative<uint64_t>(validators->variant()) ||
                                    std::holds_alternative<int64_t>(validators->variant()) ||
                                    std::holds_alternative<double>(validators->variant()));
    if (is_number) s.validators_total = validators->as_u64();
    else if (validators && validators->as_array()) s.validators_total = validators->as_array()->size();
    else if (!s.nodes.empty()) s.validators_total = s.nodes.size();
    s.validators_online = j_u64(j, {"online_nodes", "online_validators"});
    // A count given by the server wins; the nodes are counted only when there is none.
    if (!s.validators_online && !s.nodes.empty()) {
        uint64_t online = 0;
        for (const auto& n : s.nodes) online += n.online ? 1 : 0;
        s.validators_online = online;
    }
    // The extra request is made only for a missing chain id. A height missing on its own does not
    // trigger it, but is filled in along the way.
    if (!s.chain_id) {
        if (auto ov = get_json(*st.http, cfg.dashboard_api_base + "/api/overview")) {
            s.chain_id = first_string(*ov, {"chain_id", "chainId", "network"});
            if (!s.height) s.height = j_u64(*ov, {"height", "latest_height"});
        }
    }
    if (auto health = get_json(*st.http, cfg.explorer_api_base + "/api/health")) {
        s.explorer_height = j_u64(*health, {"indexed_height", "height"});
        auto* le = health->get("last_error");
        // Any value other than null counts as an error, even an empty string.
        s.explorer_error = le != nullptr && !le->is_null();
        // Both heights are made signed before subtracting because the explorer can be ahead: 100
        // against 103 gives -3, where unsigned arithmetic would wrap to a huge lag.
        if (s.height && s.explorer_height)
            s.explorer_lag = static_cast<int64_t>(*s.height) - static_cast<int64_t>(*s.explorer_height);
    }
    if (cfg.monitor_evm_enabled) {
        if (auto r = evm_rpc(*st.http, cfg.evm_rpc_url, "eth_chainId")) s.evm_chain_id = parse_hex_u64(*r);
        if (auto r = evm_rpc(*st.http, cfg.evm_rpc_url, "eth_blockNumber")) s.evm_height = parse_hex_u64(*r);
        if (auto r = evm_rpc(*st.http, cfg.evm_rpc_url, "eth_syncing")) {
            // eth_syncing answers false when the node is in sync and an object with progress data
            // while it is syncing, so both forms are mapped to a bool.
            if (auto* b = std::get_if<bool>(&r->variant())) s.evm_syncing = *b;
            else s.evm_syncing = r->is_object();
        }
    }
    // Reported only when both counts are known; an unknown count is not a problem in itself.
    if (s.validators_total && s.validators_online && *s.validators_online < *s.validators_total)
        s.problems.push_back(tr.tf("en", "monitor.problem.validators_offline",
                                   {{"online", std::to_string(*s.validators_online)}, {"total", std::to_string(*s.validators_total)}}));
    if (s.condition && *s.condition != "quorum_observed")
        s.problems.push_back(tr.tf("en", "monitor.problem.condition", {{"condition", *s.condition}}));
    // A lag of 5 blocks is still tolerated and 6 is reported. A negative lag never is.
    if (s.explorer_lag && *s.explorer_lag > 5)
        s.problems.push_back(tr.tf("en", "monitor.problem.explorer_lag", {{"lag", std::to_string(*s.explorer_lag)}}));
    if (s.explorer_error) s.problems.push_back(tr.t("en", "monitor.problem.explorer_error"));
    s.healthy = s.problems.empty();
    return s;
}

// Gives nullopt when the time cannot be converted or its year has more than four digits;
// status_embed then shows the unavailable text. Zero gives "1970-01-01 00:00:00 UTC".
std::optional<std::string> format_utc(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < -9999) return std::nullopt;
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return std::string(buf);
}

// Labels and fallback texts follow lang, but the problem lines are copied as fetch_snapshot
// rendered them.
chat::Embed status_embed(const state::BotState& st, const MonitorSnapshot& s, std::string_view lang) {
    const auto& tr = st.i18n;
    std::string na = tr.t(lang, "unavailable");
    chat::Embed e = util::base_embed(s.healthy ? util::kBlue : util::kCoral, tr.t(lang, "status.title"),
                                     tr.t(lang, s.healthy ? "status.healthy" : "status.unhealthy"));
    auto field = [&](std::string_view key, std::string value, bool inl) {
        e.fields.push_back({tr.t(lang, key), std::move(value), inl});
    };
    field("status.chain_id", s.chain_id.value_or(na), true);
    field("status.height", opt_text(s.height, na), true);
    field("status.validators",
          s.validators_online && s.validators_total
              ? std::to_string(*s.validators_online) + "/" + std::to_string(*s.validators_total)
              : na,
          true);
    field("status.condition", s.condition.value_or(na), true);
    field("status.explorer_lag", s.explorer_lag ? std::to_string(*s.explorer_lag) : na, true);
    field("status.latency", s.latency_ms ? std::to_string(*s.latency_ms) + " ms" : na, true);
    field("status.block_time", tr.t(lang, "status.not_recorded"), true);
    field("status.block_interval", tr.t(lang, "status.not_recorded"), true);
    field("status.updated", format_utc(s.updated_at).value_or(na), false);
    // With EVM monitoring off these values are never fetched, so the fields are left out instead
    // of being shown as unavailable.
    if (st.config.monitor_evm_enabled) {
        field("status.evm_chain_id", opt_text(s.evm_chain_id, na), true);
        field("status.evm_height", opt_text(s.evm_height, na), true);
        field("status.evm_syncing", s.evm_syncing ? (*s.evm_syncing ? "true" : "false") : na, true);
    }
    if (!s.problems.empty()) {
        std::string joined;
        for (size_t k = 0; k < s.problems.size(); ++k) joined += (k ? "\n" : "") + s.problems[k];
        e.fields.push_back({"\u26A0", joined, false});
    }
    return e;
}

// Keeps one status message per guild by editing the stored one. If there is no usable id or the
// edit fails, a new message is sent and its id replaces the old one. If that send fails too, the
// setting stays as it was and the next round tries the edit again.
void update_status_message(chat::ChatApi& api, state::BotState& st, chat::Id guild, const MonitorSnapshot& s) {
    auto ch = util::channel_id(st, guild, "network-status");
    if (!ch) return;
    chat::OutMessage m;
    m.embeds.push_back(status_embed(st, s, "en"));
    std::string key = "status_msg:" + std::to_string(guild);
    if (auto stored = st.db.get_setting(key)) {
        // Message ids are never 0; a stored 0 is treated as absent.
        if (auto id = config::parse_u64(*stored); id && *id != 0)
            if (api.edit_message(*ch, *id, m)) return;
    }
    if (auto id = api.send(*ch, m)) st.db.set_setting(key, std::to_string(*id));
}

// Posts on changes of health and repeats an alert only after the cooldown. The stored state is "1"
// for healthy and "0" for unhealthy, and is written on each call so that the next one can detect a
// change.
void handle_alerts(chat::ChatApi& api, state::BotState& st, chat::Id guild, const MonitorSnapshot& s) {
    const auto& tr = st.i18n;
    std::string healthy_key = "monitor_healthy:" + std::to_string(guild);
    std::string alert_key = "monitor_last_alert:" + std::to_string(guild);
    auto prev = st.db.get_setting(healthy_key);
    // With no stored state this is false, so a first healthy round posts no recovery message and a
    // first unhealthy round alerts at once.
    bool prev_unhealthy = prev && *prev != "1";
    int64_t now = db::now_ts();
    if (s.healthy) {
        if (prev_unhealthy)
            util::post_to_channel(api, st, guild, "network-alerts",
                                  util::base_embed(util::kMint, tr.t("en", "monitor.recovered.title"), tr.t("en", "monitor.recovered.body")));
        st.db.set_setting(healthy_key, "1");
        return;
    }
    int64_t last = 0;
    if (auto v = st.db.get_setting(alert_key)) last = config::parse_i64(*v).value_or(0);
    // The cooldown holds back repeats within one unhealthy spell only. With a cooldown of 600 and
    // an alert at 1000, a round at 1300 stays silent and one at 1600 posts again; after a healthy
    // round in between, the next failure alerts immediately.
    if (!(prev_unhealthy && now - last < st.config.monitor_alert_cooldown_secs)) {
        std::string body = tr.t("en", "monitor.alert.body") + "\n";
        for (size_t k = 0; k < s.problems.size(); ++k) body += (k ? "\n" : "") + s.problems[k];
        util::post_to_channel(api, st, guild, "network-alerts", util::base_embed(util::kCoral, tr.t("en", "monitor.alert.title"), body));
        // Written only when an alert goes out, so silent rounds do not extend the cooldown.
        st.db.set_setting(alert_key, std::to_string(now));
    }
    st.db.set_setting(healthy_key, "0");
}

// Runs on the calling thread and sleeps between rounds, so the time a round takes adds to the
// interval. With a null stop the loop has no exit of its own.
void run_loop(chat::ChatApi& api, state::BotState& st, chat::Id guild, const bool* stop) {
    uint64_t interval = effective_interval(st.config.monitor_interval_secs);
    while (stop == nullptr || !*stop) {
        MonitorSnapshot s = fetch_snapshot(st);
        {
            // The lock covers just the copy. Fetching and posting stay outside it, so slow network
            // calls do not block others that need monitor_mu.
            std::unique_lock l(st.monitor_mu);
            st.monitor = s;
        }
        log::debug(kTarget, "monitor snapshot",
                   {{"healthy", s.healthy ? "true" : "false"}, {"height", s.height ? std::to_string(*s.height) : "None"}});
        update_status_message(api, st, guild, s);
        handle_alerts(api, st, guild, s);
        if (stop != nullptr && *stop) break;
        std::this_thread::sleep_for(std::chrono::seconds(interval));
    }
}

}  // namespace zavelo_vozudida::monitor
