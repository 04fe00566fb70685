#pragma once
// What the benchmark's preparation hands to its timed run.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kelvarin_node/bench.hpp"

namespace kelvarin_node::bench {

// Saturating arithmetic: a huge target must fail the faucet check, not overflow.
inline i128 sat_mul(i128 a, i128 b) {
    i128 out;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<i128>::min() : std::numeric_limits<i128>::max();
    return out;
}
inline i128 sat_add(i128 a, i128 b) {
    i128 out;
    if (__builtin_add_overflow(a, b, &out))
        return a < 0 ? std::numeric_limits<i128>::min() : std::numeric_limits<i128>::max();
    return out;
}

// A validator's head: (number of blocks, last hash, last state root), "" when missing.
struct Head {
    i128 height = 0;
    std::string hash;
    std::string state_root;
    bool operator==(const Head&) const = default;
};
Head chain_head(const Json& chain);
// True only when the commit report's `quorum_committed` is the boolean true.
bool quorum_committed(const Json& report);

struct Prepared {
    std::shared_ptr<const std::vector<Json>> wallets;  // shared read-only with the signing threads
    std::vector<std::string> sender_addresses;
    bool slim = false;
    std::string two_address;  // the deployed contracts; empty unless contract-heavy
    std::string vault_address;
    ReportContext context;
};

// Contract-heavy only: deploys "Two" and then "Vault" from the faucet with the nonces after
// `last_nonce`, as one finalised block, and records their addresses.
Result<void> deploy_contracts(coordinator::Coordinator& c, Prepared& p, const Json& faucet, i128 last_nonce);

// The measured phase, its settling and final agreement checks, then the report.
Result<GenericJson> timed_run(coordinator::Coordinator& c, const Prepared& prepared, const BenchOptions& options);

}  // namespace kelvarin_node::bench
