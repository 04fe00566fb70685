/*
 * Turns a contract's JSON record into a verdict, a score and a list of findings. The record can be
 * passed in directly, or looked up by address through a ChainClient, a path that can fail and so
 * returns a Result. A single finding can be written to JSON and read back.
 */
#pragma once
// Structural risk screening of compiled contract programs: fixed rules, no model, no execution.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/chain.hpp"
#include "kelvarin_agents/json_text.hpp"

namespace kelvarin_kwp::agents::security {

using kelvarin_core::json::GenericJson;
using kelvarin_core::json::Json;

enum class Severity : uint8_t { Low, Medium, High };
enum class RiskVerdict : uint8_t { Safe, Caution, Dangerous, NotAContract };
std::string_view as_str(Severity s);
std::string_view as_str(RiskVerdict v);
std::string_view display_name(RiskVerdict v);  // "Safe", "NotAContract", ...

struct Finding {
    Severity severity = Severity::Low;
    std::string code, message;
    // Compares severity, code and message together, so two findings with the same code but
    // different messages are unequal.
    bool operator==(const Finding&) const = default;
};

struct ContractRisk {
    std::string contract, name;
    // A default-built report already reads Safe with score 0, so it must not stand in for a failed
    // screening.
    RiskVerdict verdict = RiskVerdict::Safe;
    uint32_t score = 0;
    std::vector<Finding> findings;
    uint64_t functions_examined = 0;
};

void push(std::vector<Finding>& findings, Severity s, std::string code, std::string message);
ContractRisk screen_program(std::string_view label, const Json& record);
error::Result<ContractRisk> screen_contract(const chain::ChainClient& chain, std::string_view address);

GenericJson to_json(const Finding& f);
GenericJson to_json(const ContractRisk& r);
jsontext::Read<Finding> finding_from(const GenericJson& v);

}  // namespace kelvarin_kwp::agents::security
