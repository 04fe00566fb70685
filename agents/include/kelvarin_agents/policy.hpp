#pragma once
// Whether a planned step may run now, must wait for the owner's approval, or is refused: the
// runtime mode and emergency stops, the instruction's facts, the agent's local capability and
// the owner's on-chain grant. Pure: it reads a filled context and decides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/intent.hpp"
#include "kelvarin_agents/model.hpp"
#include "kelvarin_agents/store.hpp"

namespace kelvarin_kwp::policy {

using capability::GrantView;
using error::KwpError;
using error::Result;
using kelvarin_core::json::Json;

inline constexpr std::string_view MODE_TESTNET_WRITE = "testnet_write";
inline constexpr std::string_view E_EMERGENCY = "emergency stop active";
inline constexpr std::string_view E_NOT_RUNNING = "agent not running";
inline constexpr std::string_view E_READ_ONLY = "read-only mode: write actions are disabled";
inline constexpr std::string_view E_KEY_NOT_AUTHORIZED = "AI agent key not authorized";
inline constexpr std::string_view E_REVOKED = "AI agent delegation revoked";
inline constexpr std::string_view E_EXPIRED = "AI agent delegation expired";
inline constexpr std::string_view E_BAD_TRANSFER = "invalid transfer payload";
inline constexpr std::string_view E_TRANSFER_LIMIT = "AI agent transfer limit exceeded";
inline constexpr std::string_view E_RECIPIENT = "AI agent recipient not allowed";
inline constexpr std::string_view E_CUMULATIVE = "AI agent cumulative limit exceeded";
inline constexpr std::string_view E_DAILY = "AI agent daily spend limit exceeded";
inline constexpr std::string_view E_CALLS_DISABLED = "AI contract calls not enabled";

struct DeployFacts {
    std::string security_verdict;
    bool draft_found = false, security_passed = false, tests_passed = false, code_hash_matches = false,
         already_deployed = false;
};

struct PolicyContext {
    std::optional<intent::InstructionFacts> instruction;
    std::optional<DeployFacts> deploy;
    std::string agent_address;
    store::KwpCapability capability;
    const Json* contracts = nullptr;
    std::optional<GrantView> grant;
    int64_t height = 0;
    int64_t spent_today = 0;
    bool agent_running = false;
    bool global_emergency_stop = false;
    bool agent_emergency_stop = false;
    bool approved = false;
};

struct Allow {
    bool operator==(const Allow&) const = default;
};
struct RequireApproval {
    bool operator==(const RequireApproval&) const = default;
};
struct Deny {
    std::string reason;
    bool operator==(const Deny&) const = default;
};
using PolicyDecision = std::variant<Allow, RequireApproval, Deny>;

struct PolicyEngine {
    bool testnet_write = false;
    static PolicyEngine for_mode(std::string_view mode) { return {mode == MODE_TESTNET_WRITE}; }
    PolicyDecision evaluate(const PolicyContext& ctx, const model::PlannedAction& action) const;
};

// A Denied error's own message; any other error's text form.
std::string denial_text(const KwpError& e);

Result<void> authorize_transfer(const store::KwpCapability& cap, const GrantView& grant, int64_t height,
                                std::string_view recipient, int64_t amount, int64_t spent_today);
Result<void> authorize_call(const store::KwpCapability& cap, const GrantView& grant, int64_t height,
                            const Json& contracts, std::string_view contract, std::string_view method,
                            int64_t gas_limit);

}  // namespace kelvarin_kwp::policy
