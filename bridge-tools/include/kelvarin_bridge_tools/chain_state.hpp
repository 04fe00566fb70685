#pragma once
// A read-only extract of the chain's state (validator registry, bridge locks, genesis hash) that
// the Solana side consults before it mints, and the chain's fixed Solana gateway address.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin_bridge_tools/canonical.hpp"
#include "kelvarin_bridge_tools/error.hpp"
#include "kelvarin_core/bridge.hpp"
#include "kelvarin_core/generic_json.hpp"

namespace kelvarin_bridge_tools::chain_state {

inline constexpr std::string_view ERR_REGISTRY_ALGORITHM = "registry member missing algorithm";
inline constexpr std::string_view ERR_REGISTRY_PUBLIC_KEY = "registry member missing public_key";
inline constexpr std::string_view ERR_LOCK_AMOUNT = "bridge lock missing amount";
inline constexpr std::string_view ERR_LOCK_OWNER = "bridge lock missing owner";
inline constexpr std::string_view ERR_LOCK_DEST = "bridge lock missing dest_evm";
inline constexpr std::string_view ERR_LOCK_STATUS = "bridge lock missing status";

struct RegistryMember {
    std::string address;
    std::string algorithm;
    std::string public_key;
    bool operator==(const RegistryMember&) const = default;
};

struct BridgeLock {
    std::optional<canonical::i128> height;
    std::string id;
    std::string owner;
    std::string dest_evm;
    std::string status;
    int64_t amount = 0;
    bool operator==(const BridgeLock&) const = default;
};

class ChainStateView {
public:
    // Reads "registry", "bridge_locks" and "genesis_hash"; members missing or of another kind
    // count as empty. The first bad member fails the whole call.
    static Result<ChainStateView> from_state_json(const kelvarin_core::json::GenericJson& state);

    // Inserts the lock under its id, replacing a lock kept under that id.
    void set_lock(BridgeLock lock);
    const BridgeLock* lock(std::string_view key) const;

    std::vector<RegistryMember> registry;
    std::vector<std::pair<std::string, BridgeLock>> locks;
    std::optional<std::string> genesis_hash;
};

inline constexpr std::string_view SOLANA_GATEWAY_NAME = kelvarin_core::bridge::SOLANA_GATEWAY_NAME;

// "0x" and the first 40 hex digits of the canonical digest of {"bridge": name}.
std::string gateway_evm_address(std::string_view name);
std::string solana_gateway_evm_address();

}  // namespace kelvarin_bridge_tools::chain_state
