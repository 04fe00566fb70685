#pragma once
// The hard facts of an instruction (amounts of ZUQ, chain addresses, method names, whether it
// speaks of a transfer or a call) and the check that a plan does exactly that and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_agents/model.hpp"

namespace kelvarin_kwp::intent {

struct InstructionFacts {
    std::vector<int64_t> amounts;
    std::vector<std::string> addresses;
    std::vector<std::string> methods;
    bool mentions_transfer = false;
    bool mentions_call = false;
    bool operator==(const InstructionFacts&) const = default;
};

// Lower case of the cased letters of the Latin, Greek, Cyrillic, Armenian and full-width Latin
// blocks; every other character is kept as it is.
std::string lowercase(std::string_view text);

InstructionFacts extract_facts(std::string_view instruction);
std::optional<std::string> check_action(const InstructionFacts& facts, const model::PlannedAction& action);
std::optional<std::string> check_plan(const InstructionFacts& facts, const model::Plan& plan);

}  // namespace kelvarin_kwp::intent
