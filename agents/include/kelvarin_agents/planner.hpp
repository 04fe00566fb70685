#pragma once
// The plan request sent to a language model and the strict parser of its reply: only the
// closed set of actions an agent kind allows, with hard bounds on every field. The model is
// untrusted; a parsed plan is still checked against the instruction, policy and the chain.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kelvarin_agents/error.hpp"
#include "kelvarin_agents/llm.hpp"
#include "kelvarin_agents/model.hpp"

namespace kelvarin_kwp::planner {

using error::Result;
using kelvarin_core::json::GenericJson;

inline constexpr size_t MAX_PLAN_STEPS = 16;
inline constexpr size_t MAX_MEMORY_KEY_BYTES = 128;
inline constexpr size_t MAX_MEMORY_VALUE_BYTES = 1024;
inline constexpr int64_t MAX_GAS_LIMIT = 1000000;
inline constexpr std::string_view OWNER_PLACEHOLDER = "OWNER";
extern const std::string_view PLANNER_INSTRUCTIONS;

llm::LlmRequest build_request(std::string_view kind_prompt, std::string_view instruction, const GenericJson& context,
                              const std::map<std::string, std::string>& memory);

Result<model::Plan> parse_plan(std::string_view reply, std::span<const std::string_view> allowed_actions,
                               std::string_view owner);

bool method_ok(std::string_view name);
// "kelv1" and 40 lowercase hex digits.
bool is_chain_address(std::string_view text);

}  // namespace kelvarin_kwp::planner
