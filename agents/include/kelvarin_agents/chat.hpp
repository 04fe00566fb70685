#pragma once
// A task told as a chat reply: a text for a person and the same facts as fields for a client.
#include <optional>
#include <string>

#include "kelvarin_agents/model.hpp"

namespace kelvarin_kwp::chat {

using kelvarin_core::json::GenericJson;

inline constexpr size_t COMPACT_MAX_CHARS = 240;
extern const std::string_view AWAITING_APPROVAL_TEXT;

struct ChatReply {
    std::string task_id, state;
    bool pending = false, awaiting_approval = false;
    GenericJson plan;  // null without a plan
    std::string text;
    GenericJson result;
    std::optional<std::string> deny_reason, error;
    GenericJson to_json() const;
};

// Compact JSON cut to 240 characters, with "…" after a cut.
std::string compact(const GenericJson& v);
ChatReply render_reply(const model::TaskRecord& task);

}  // namespace kelvarin_kwp::chat
