// The theoretical parallel plan of one block: conflict-free waves and logical shard lanes.
#include <algorithm>
#include <charconv>
#include <set>

#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_dashboard/dashboard.hpp"

namespace kelvarin_dashboard {

namespace {

constexpr size_t kShards = kShardCount;
constexpr size_t kMaxPlanTxs = 100;
constexpr std::string_view kBadCount = "parallel scheduler: invalid transaction count";
constexpr std::string_view kBadSender = "parallel scheduler: malformed sender";
constexpr std::string_view kBadRecipient = "parallel scheduler: malformed recipient";
constexpr std::string_view kInvalidHeight = "invalid height";
constexpr std::string_view kPlanNote = "Theoretical parallel plan; not verified full-chain TPS";
constexpr std::string_view kWaveMode = "deterministic account/contract-conflict waves, same-host only";
constexpr std::string_view kEvmMode = "sequential (EVM-flag block), same-host only";

std::optional<std::string> kind_of(const Json& tx) { return get_str(tx, "kind"); }

Value plan_object(bool unknown_deps, bool snapshot, bool authorized, size_t txs, Value::Array waves,
                  uint64_t peak, Value::Array lanes, uint64_t cross, std::string_view mode) {
    Value o = Value::object();
    o.insert("unknown_cross_contract_dependencies", unknown_deps);
    o.insert("requires_contract_state_snapshot", snapshot);
    o.insert("parallel_execution_authorized", authorized);
    o.insert("transactions", uint64_t(txs));
    const uint64_t count = waves.size();
    o.insert("waves", std::move(waves));
    o.insert("wave_count", count);
    o.insert("peak_parallel", peak);
    o.insert("logical_shard_lanes", std::move(lanes));
    o.insert("cross_shard_transfers", cross);
    o.insert("shard_count", uint64_t(kShards));
    o.insert("mode", std::string(mode));
    return o;
}

const List& txs_or_empty(const Json& block) {
    static const List empty;
    const Json* t = block.get("transactions");
    return t && t->as_list() ? *t->as_list() : empty;
}

}  // namespace

DResult<int> partition(std::string_view address) {
    if (!is_addr(address)) return std::unexpected(value_error());
    const auto d = kelvarin_core::json::sha3_256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(address.data()), address.size()));
    return static_cast<int>(d[7] % kShards);
}

DResult<Value> execution_plan(const List& txs) {
    if (txs.size() > kMaxPlanTxs) return std::unexpected(api_err(400, kBadCount));
    bool contract_call = false, evm = false;
    for (const auto& tx : txs) {
        const auto k = kind_of(tx);
        if (k && (*k == "call_contract" || *k == "agent_call_contract")) contract_call = true;
        if (k && k->starts_with("evm_raw")) evm = true;
    }
    if (evm) {
        Value::Array waves, lanes;
        for (size_t i = 0; i < txs.size(); ++i) {
            waves.push_back(Value::Array{uint64_t(i)});
            lanes.push_back(Value::Array{0, 0, 0, 0});
        }
        return plan_object(true, false, false, txs.size(), std::move(waves), 1, std::move(lanes), 0, kEvmMode);
    }
    std::map<std::string, size_t> last_wave;
    std::vector<std::vector<uint64_t>> waves;
    std::vector<std::array<uint64_t, kShards>> lanes;
    uint64_t cross = 0;
    for (size_t i = 0; i < txs.size(); ++i) {
        const Json& tx = txs[i];
        const auto sender = get_str(tx, "sender");
        if (!sender || !is_addr(*sender)) return std::unexpected(api_err(400, kBadSender));
        const auto recipient = get_str(tx, "recipient");
        if (!recipient || !is_addr(*recipient)) return std::unexpected(api_err(400, kBadRecipient));
        std::set<std::string> keys{*sender, *recipient};
        if (kind_of(tx) == "deploy_contract") {
            const Json* nonce = tx.get("nonce");
            if (!nonce || !nonce->as_int()) return std::unexpected(value_error());
            auto created = kelvarin_core::tavro::derived_address(*sender, *nonce->as_int());
            if (!created) return std::unexpected(value_error());
            keys.insert(*created);
        }
        size_t wave = 0;
        for (const auto& k : keys)
            if (auto it = last_wave.find(k); it != last_wave.end()) wave = std::max(wave, it->second + 1);
        for (const auto& k : keys) last_wave[k] = wave;
        while (wave >= waves.size()) {
            waves.emplace_back();
            lanes.push_back({0, 0, 0, 0});
        }
        waves[wave].push_back(i);
        auto s = partition(*sender);
        auto r = partition(*recipient);
        if (!s || !r) return std::unexpected(value_error());
        ++lanes[wave][size_t(*s)];
        if (*s != *r) ++cross;
    }
    Value::Array wave_values, lane_values;
    uint64_t peak = 0;
    for (const auto& w : waves) {
        peak = std::max<uint64_t>(peak, w.size());
        Value::Array row;
        for (auto p : w) row.push_back(p);
        wave_values.push_back(std::move(row));
    }
    for (const auto& l : lanes) lane_values.push_back(Value::Array{l[0], l[1], l[2], l[3]});
    return plan_object(false, contract_call, !contract_call, txs.size(), std::move(wave_values), peak,
                       std::move(lane_values), cross, kWaveMode);
}

DResult<Value> route_parallel_head(const ReadView& view) {
    static const Json no_block = Json::object();
    auto plan = execution_plan(txs_or_empty(view.blocks().empty() ? no_block : view.blocks().back()));
    if (!plan) return plan;
    Value o = Value::object();
    o.insert("height", uint64_t(view.blocks().size()));
    o.insert("plan", std::move(*plan));
    o.insert("note", std::string(kPlanNote));
    return o;
}

DResult<Value> route_parallel(const ReadView& view, std::string_view height) {
    uint64_t h = 0;
    const bool digits = !height.empty() && std::all_of(height.begin(), height.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [ptr, ec] = std::from_chars(height.data(), height.data() + height.size(), h);
    if (!digits || ec != std::errc() || ptr != height.data() + height.size() || h < 1 || h > view.blocks().size())
        return std::unexpected(api_err(400, kInvalidHeight));
    auto whole = view.block(h);
    if (!whole) return std::unexpected(whole.error());
    auto plan = execution_plan(txs_or_empty(**whole));
    if (!plan) return plan;
    Value o = Value::object();
    o.insert("height", h);
    o.insert("plan", std::move(*plan));
    return o;
}

}  // namespace kelvarin_dashboard
