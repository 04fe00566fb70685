/*
 * Condenses a chain client's answers into snapshots and judges a series of them for signs of
 * trouble. Assessment needs no chain access: it compares the snapshots it is given, which must be
 * ordered oldest first. Both snapshots and verdicts can be rendered as JSON.
 */
#include "kelvarin_agents/agents/network.hpp"

#include "kelvarin_core/proposal.hpp"

namespace kelvarin_kwp::agents::network {

// Either failed query ends the call with its own error, so no half-filled snapshot is returned.
// The caller supplies the time.
error::Result<NetworkSnapshot> take_snapshot(const chain::ChainClient& chain, uint64_t taken_at) {
    auto stats = chain.chain_stats();
    if (!stats) return error::fail(stats.error());
    auto state = chain.state_snapshot();
    if (!state) return error::fail(state.error());
    NetworkSnapshot s;
    s.taken_at = taken_at;
    s.height = int64_t(stats->height);
    s.state_root = kelvarin_core::core::state_root(*state);
    s.stats = *stats;
    // Before any block is counted the average is 0.0, avoiding a division by zero.
    s.avg_txs_per_block = stats->total_blocks > 0 ? double(stats->total_txs) / double(stats->total_blocks) : 0.0;
    return s;
}

HealthAssessment assess_health(const std::vector<NetworkSnapshot>& snaps, uint64_t stall_seconds) {
    HealthAssessment h;
    if (snaps.empty()) return h;
    const auto &first = snaps.front(), &last = snaps.back();
    if (snaps.size() >= 2) {
        // The times are unsigned, so a clock that stood still or went back gives 0 instead of a
        // huge wrapped value.
        const uint64_t elapsed = last.taken_at > first.taken_at ? last.taken_at - first.taken_at : 0;
        // Going from 100 to 160 transactions in 30 seconds gives 2.0; otherwise the rate stays
        // unset.
        if (last.taken_at > first.taken_at && last.stats.total_txs >= first.stats.total_txs)
            h.observed_tps = double(last.stats.total_txs - first.stats.total_txs) / double(elapsed);
        if (elapsed >= stall_seconds && last.height <= first.height)
            h.anomalies.push_back({"height_stall", "height did not advance over " + std::to_string(elapsed) +
                                                       "s (stuck at " + std::to_string(last.height) + ")"});
    }
    if (!last.stats.validators || *last.stats.validators == 0)
        h.anomalies.push_back({"validator_set_missing", "validator set is empty or unknown"});
    // Neighbours are compared because the end points can hide a dip: heights 10, 8, 12 look like
    // progress overall.
    for (size_t i = 1; i < snaps.size(); ++i) {
        const auto &prev = snaps[i - 1], &cur = snaps[i];
        if (cur.height < prev.height)
            h.anomalies.push_back({"height_regression", "height regressed " + std::to_string(prev.height) + " -> " +
                                                            std::to_string(cur.height)});
        else if (cur.height == prev.height && cur.state_root != prev.state_root)
            h.anomalies.push_back({"root_mismatch", "state root changed at constant height " + std::to_string(cur.height)});
    }
    h.healthy = h.anomalies.empty();
    return h;
}

GenericJson to_json(const NetworkSnapshot& s) {
    GenericJson o = GenericJson::object();
    o.insert("taken_at", s.taken_at);
    o.insert("height", s.height);
    o.insert("state_root", s.state_root);
    o.insert("stats", s.stats.to_json());
    o.insert("avg_txs_per_block", s.avg_txs_per_block);
    return o;
}

GenericJson to_json(const HealthAssessment& h) {
    GenericJson::Array list;
    for (const auto& a : h.anomalies) {
        GenericJson o = GenericJson::object();
        o.insert("code", a.code);
        o.insert("message", a.message);
        list.push_back(std::move(o));
    }
    GenericJson o = GenericJson::object();
    o.insert("healthy", h.healthy);
    // Null means the rate could not be measured, as distinct from a measured 0.
    o.insert("observed_tps", h.observed_tps ? GenericJson(*h.observed_tps) : GenericJson());
    o.insert("anomalies", GenericJson(std::move(list)));
    return o;
}

}  // namespace kelvarin_kwp::agents::network
