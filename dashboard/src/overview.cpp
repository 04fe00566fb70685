// The overview of one verified snapshot and the live status probes of the local validators.
#include <chrono>
#include <cstdio>
#include <map>

#include "kelvarin_dashboard/dashboard.hpp"
#include "kelvarin_node/http/client.hpp"
#include "kelvarin_ui/jsutil.hpp"

namespace kelvarin_dashboard {

namespace {

constexpr std::string_view kVersion = "2.4.0.dev0";
constexpr std::string_view kNetwork = "ZAVELO LOCAL RESEARCH DEVNET";
constexpr std::string_view kNetworkName = "ZAVELO NETWORK";
constexpr std::string_view kOverviewNote =
    "Local verified snapshot, not proof of production BFT, WAN finality, or 10k TPS.";
constexpr size_t kActivityBlocks = 18;
constexpr uint64_t kProbeMaxBytes = 16384;
constexpr std::string_view kUrlError = "URLError";

using kelvarin_ui::jsutil::int_value;

Value member_v(const Json* obj, std::string_view key) {
    const Json* m = obj ? obj->get(key) : nullptr;
    return m ? j2v(*m) : Value();
}

Value text_or_null(const Json* obj, std::string_view key) {
    auto s = obj ? get_str(*obj, key) : std::nullopt;
    return s ? Value(std::move(*s)) : Value();
}

size_t list_len(const Json* obj, std::string_view key) {
    const Json* m = obj ? obj->get(key) : nullptr;
    return m && m->as_list() ? m->as_list()->size() : 0;
}

size_t object_len(const Json& obj, std::string_view key) {
    const Json* m = obj.get(key);
    return m && m->as_object() ? m->as_object()->size() : 0;
}

Value offline(unsigned index, uint16_t port, std::string_view error) {
    Value e = Value::object();
    e.insert("index", uint64_t(index));
    e.insert("port", uint64_t(port));
    e.insert("online", false);
    e.insert("error", std::string(error));
    return e;
}

}  // namespace

// Proleptic Gregorian UTC with microseconds only when they are not zero.
std::string sampled_at_text(int64_t secs, int64_t nanos) {
    const int64_t days = secs >= 0 ? secs / 86400 : 0;
    const int64_t rem = secs >= 0 ? secs % 86400 : 0;
    // Civil-from-days (days since 1970-01-01).
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", (long long)y, (long long)m,
                  (long long)d, (long long)(rem / 3600), (long long)(rem / 60 % 60), (long long)(rem % 60));
    std::string out = buf;
    if (const int64_t micros = nanos / 1000; micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", (long long)micros);
        out += buf;
    }
    return out + "+00:00";
}

std::vector<Value> Dashboard::peers() const {
    std::vector<Value> out;
    for (unsigned i = 0; i < validator_count; ++i) {
        const auto port = static_cast<uint16_t>((uint32_t(base_port.value_or(0)) + i) % 65536);
        if (!client) {
            out.push_back(offline(i, port, kUrlError));
            continue;
        }
        auto answer = client->request("127.0.0.1", port, "/status", std::nullopt, kProbeMaxBytes);
        if (!answer) {
            out.push_back(offline(i, port, kUrlError));
            continue;
        }
        const Json* height = answer->get("height");
        const auto latest = get_str(*answer, "latest_hash");
        const auto& expected = cache ? cache->genesis_hash() : std::nullopt;
        // A height beyond 64 bits cannot be written as an integer: treated as a wrong shape.
        const bool height_ok = height && height->as_int() && *height->as_int() >= INT64_MIN &&
                               *height->as_int() <= i128(UINT64_MAX);
        if (!height_ok || !latest || !is_hex64(*latest) || (expected && get_str(*answer, "genesis_hash") != *expected)) {
            out.push_back(offline(i, port, kValueError));
            continue;
        }
        Value e = Value::object();
        e.insert("index", uint64_t(i));
        e.insert("port", uint64_t(port));
        e.insert("online", true);
        e.insert("height", int_value(*height->as_int()));
        e.insert("latest_hash", *latest);
        e.insert("mode", get_str(*answer, "mode").value_or("unknown"));
        out.push_back(std::move(e));
    }
    return out;
}

DResult<Value> Dashboard::overview(const Snapshot& snapshot) const {
    const Json& chain = *snapshot.chain;
    static const List no_blocks;
    const Json* blocks_v = chain.get("blocks");
    const List& blocks = blocks_v && blocks_v->as_list() ? *blocks_v->as_list() : no_blocks;
    const Json* genesis = chain.get("genesis");
    const Json state = state_of(chain);
    const Json* latest = blocks.empty() ? genesis : &blocks.back();

    auto nodes = peers();
    std::map<std::pair<int64_t, std::string>, uint64_t> heads;
    uint64_t online = 0, matching = 0;
    for (const auto& n : nodes) {
        const Value* on = n.get("online");
        if (!on || *on != Value(true)) continue;
        ++online;
        int64_t h = 0;
        if (const Value* hv = n.get("height")) {
            if (auto* i = std::get_if<int64_t>(&hv->variant())) h = *i;
            else if (auto* u = std::get_if<uint64_t>(&hv->variant()); u && *u <= uint64_t(INT64_MAX)) h = int64_t(*u);
        }
        const Value* lh = n.get("latest_hash");
        const std::string hash = lh && lh->as_string() ? *lh->as_string() : std::string();
        matching = std::max(matching, ++heads[{h, hash}]);
    }
    const uint64_t threshold = uint64_t(validator_count) * 2 / 3 + 1;
    const char* condition = validator_count == 0     ? "single"
                            : matching >= threshold ? "quorum_observed"
                            : online > 0            ? "degraded"
                                                    : "offline";
    const Json* first_validator = nullptr;
    if (const Json* vs = genesis ? genesis->get("validator_set") : nullptr; vs && vs->as_list() && !vs->as_list()->empty())
        first_validator = &vs->as_list()->front();
    const std::string algorithm = first_validator ? get_str(*first_validator, "algorithm").value_or("") : "";
    // Counts come from the index: older blocks are held as stubs without their transactions.
    std::shared_ptr<const ChainIndex> index = snapshot.index;
    if (!index) {
        auto built = std::make_shared<ChainIndex>();
        for (const auto& b : blocks) built->add(b);
        index = std::move(built);
    }
    const uint64_t total_txs = index->txs_through(blocks.size());
    Value::Array activity;
    for (size_t k = blocks.size() > kActivityBlocks ? blocks.size() - kActivityBlocks : 0; k < blocks.size(); ++k) {
        const auto brief = index->brief(k + 1);
        if (!brief) return std::unexpected(value_error());
        Value a = Value::object();
        a.insert("height", int_value(brief->height));
        a.insert("count", brief->transactions);
        activity.push_back(std::move(a));
    }
    static const List no_txs;
    const Json* last_txs = blocks.empty() ? nullptr : blocks.back().get("transactions");
    auto plan = execution_plan(last_txs && last_txs->as_list() ? *last_txs->as_list() : no_txs);
    if (!plan) return std::unexpected(plan.error());

    const auto symbol = genesis ? get_str(*genesis, "native_symbol") : std::nullopt;
    Value o = Value::object();
    o.insert("version", std::string(kVersion));
    o.insert("network", std::string(kNetwork));
    o.insert("network_name", std::string(kNetworkName));
    o.insert("native_symbol", member_v(genesis, "native_symbol"));
    o.insert("tx_format", member_v(genesis, "tx_format"));
    o.insert("native_supply", member_v(&chain, "total_supply"));
    o.insert("native_profile", symbol == "ZUQ" ? "ZUQ-500M-DEVNET" : "LEGACY");
    o.insert("chain_id", member_v(genesis, "chain_id"));
    o.insert("genesis_hash", text_or_null(genesis, "hash"));
    o.insert("height", uint64_t(blocks.size()));
    o.insert("latest_hash", text_or_null(latest, "hash"));
    o.insert("state_root", text_or_null(latest, "state_root"));
    o.insert("latest_transactions", uint64_t(list_len(latest, "transactions")));
    o.insert("total_transactions", total_txs);
    o.insert("signature_algorithm", algorithm);
    o.insert("post_quantum_signature", algorithm == "ML-DSA-65" || algorithm == "SLH-DSA");
    o.insert("validators", uint64_t(list_len(genesis, "validator_set")));
    o.insert("total_supply", member_v(&chain, "total_supply"));
    o.insert("fee_pool", member_v(&state, "fee_pool"));
    o.insert("contracts", uint64_t(object_len(state, "contracts")));
    o.insert("accounts", uint64_t(object_len(state, "balances")));
    o.insert("parallel", std::move(*plan));
    o.insert("activity", std::move(activity));
    o.insert("nodes", Value::Array(std::move(nodes)));
    o.insert("online_nodes", online);
    o.insert("quorum_threshold", threshold);
    o.insert("matching_head_nodes", matching);
    o.insert("network_condition", condition);
    o.insert("source_node", uint64_t(snapshot.source_node));
    o.insert("snapshot_verified", true);
    Value::Array warnings;
    for (const auto& w : snapshot.warnings) warnings.push_back(w);
    o.insert("snapshot_warnings", std::move(warnings));
    o.insert("consensus_mode", consensus);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    o.insert("sampled_at", sampled_at_text(ns / 1000000000, ns % 1000000000));
    o.insert("note", std::string(kOverviewNote));
    return o;
}

}  // namespace kelvarin_dashboard
