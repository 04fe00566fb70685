#pragma once
// Signed agent-to-agent envelopes: built and signed with the sender's vault key, checked
// against the sender's registered identity, on-chain grant key and local capability, refused
// when their id was seen before, and delivered into the recipient's inbox.
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin_agents/model.hpp"
#include "kelvarin_agents/runtime.hpp"

namespace kelvarin_kwp::a2a {

using error::Result;
using kelvarin_core::json::GenericJson;

inline constexpr std::string_view SIGNING_TAG = std::string_view("kwp-a2a-v1\0", 11);

std::string signing_bytes(const model::AgentMessage& m);
Result<model::AgentMessage> build_signed(const runtime::Shared& s, std::string_view from, std::string_view to,
                                         model::AgentMessageKind kind, GenericJson payload);
Result<void> sign_message(const runtime::Shared& s, model::AgentMessage& m);
Result<void> verify_envelope(const model::AgentMessage& m, const model::AgentRecord& sender);
// The instruction of a task request, when its payload carries one.
Result<std::optional<std::string>> deliver(const runtime::Shared& s, const model::AgentMessage& m);
Result<model::AgentMessage> send(const runtime::Shared& s, std::string_view from, std::string_view to,
                                 model::AgentMessageKind kind, GenericJson payload);

}  // namespace kelvarin_kwp::a2a
