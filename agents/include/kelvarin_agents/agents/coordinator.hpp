#pragma once
// Routes one instruction by keywords to specialist agents, hands it on as a signed message,
// waits for each sub-task and reports what was assigned and what was refused. It never plans,
// executes or moves value itself.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin_agents/runtime.hpp"

namespace kelvarin_kwp::agents::coordinator {

using kelvarin_core::json::GenericJson;

inline constexpr std::string_view MEMORY_KEY = "last_coordination";
inline constexpr std::chrono::seconds DEFAULT_WAIT{120};

std::vector<std::string> classify(std::string_view instruction);
bool wants_development(std::string_view instruction);
bool wants_transfer(std::string_view instruction);
bool wants_contract_call(std::string_view instruction);

struct DelegationOutcome {
    std::string kind, agent_id, task_id, state;
    std::optional<GenericJson> result;
    std::optional<std::string> deny_reason;
};

struct CoordinatorReport {
    std::string instruction;
    std::vector<std::string> routed_kinds;
    std::vector<DelegationOutcome> assignments;
    std::vector<std::string> refusals;
};

GenericJson to_json(const DelegationOutcome& d);
GenericJson to_json(const CoordinatorReport& r);

class Coordinator {
public:
    explicit Coordinator(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
    error::Result<CoordinatorReport> dispatch(std::string_view coordinator_id, std::string_view instruction,
                                              std::chrono::milliseconds wait);

private:
    std::shared_ptr<runtime::Runtime> rt_;
};

}  // namespace kelvarin_kwp::agents::coordinator
