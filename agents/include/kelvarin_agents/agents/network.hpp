/*
 * Keeps reading apart from judging: a snapshot is taken through the const ChainClient interface,
 * while the assessment gets only the collected snapshots and a stall time in seconds, so it can
 * run without a chain.
 */
#pragma once
// Snapshots of the local chain and the anomalies found across a series of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_agents/chain.hpp"

namespace kelvarin_kwp::agents::network {

using kelvarin_core::json::GenericJson;

struct NetworkSnapshot {
    uint64_t taken_at = 0;
    int64_t height = 0;
    std::string state_root;
    chain::ChainStats stats;
    double avg_txs_per_block = 0;
};

struct Anomaly {
    std::string code, message;
    bool operator==(const Anomaly&) const = default;
};

struct HealthAssessment {
    bool healthy = true;
    // Empty means no rate is given, which differs from an observed rate of 0.
    std::optional<double> observed_tps;
    std::vector<Anomaly> anomalies;
};

error::Result<NetworkSnapshot> take_snapshot(const chain::ChainClient& chain, uint64_t taken_at);
HealthAssessment assess_health(const std::vector<NetworkSnapshot>& snapshots, uint64_t stall_seconds);
GenericJson to_json(const NetworkSnapshot& s);
GenericJson to_json(const HealthAssessment& h);

}  // namespace kelvarin_kwp::agents::network
