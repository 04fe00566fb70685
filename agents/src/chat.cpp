/*
 * Turns a task record into the reply a chat user sees. render_reply copies the state, plan, result
 * and errors into a ChatReply and then builds its text line by line: the instruction and plan
 * first, a line for the state next, the chain check last. Values inside the text are shortened by
 * compact, while the plan and result fields keep the full JSON. ChatReply::to_json then writes the
 * finished reply out as one object.
 */
#include "kelvarin_agents/chat.hpp"

namespace kelvarin_kwp::chat {

using model::TaskState;

const std::string_view AWAITING_APPROVAL_TEXT =
    "Waiting for approval: this plan moves value or deploys code. It will NOT execute from chat alone \u2014 approve "
    "it explicitly to proceed. Approval is bound to the plan hash shown above: if the plan changes afterwards, the "
    "approval is void and approval is required again. Check that the plan matches the instruction before approving.";

// Cuts on a character boundary by counting UTF-8 lead bytes, so a multi-byte character is never
// split. A text of exactly COMPACT_MAX_CHARS characters comes back whole; the ellipsis is added
// when one more character begins.
std::string compact(const GenericJson& v) {
    std::string text = v.dump();
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == COMPACT_MAX_CHARS) return text.substr(0, i) + "\u2026";
        ++chars;
    }
    return text;
}

ChatReply render_reply(const model::TaskRecord& t) {
    ChatReply r;
    r.task_id = t.task_id;
    r.state = std::string(model::display_name(t.state));
    r.awaiting_approval = t.state == TaskState::AwaitingApproval;
    // AwaitingApproval and Paused are not pending, since both wait for someone to act.
    r.pending = t.state == TaskState::Pending || t.state == TaskState::Planning || t.state == TaskState::PolicyCheck ||
                t.state == TaskState::Simulating || t.state == TaskState::Executing || t.state == TaskState::Verifying;
    r.plan = t.plan ? model::to_json(*t.plan) : GenericJson();
    r.result = t.result ? *t.result : GenericJson();
    r.deny_reason = t.deny_reason;
    r.error = t.error;

    std::vector<std::string> lines;
    if (t.plan || r.awaiting_approval) lines.push_back("Instruction: " + t.instruction);
    if (t.plan) {
        if (t.plan->refusal) lines.push_back("Refused: " + *t.plan->refusal);
        if (!t.plan->rationale.empty()) lines.push_back("Plan: " + t.plan->rationale);
        lines.push_back("Plan hash: " + model::plan_hash(*t.plan));
        // A step's result wins over its error; with neither, the step reads as pending.
        for (size_t i = 0; i < t.steps.size(); ++i) {
            const auto& s = t.steps[i];
            std::string head = std::to_string(i + 1) + ". " + std::string(model::action_tag(s.action)) + ": ";
            if (s.result) lines.push_back(head + compact(*s.result));
            else if (!s.error) lines.push_back(head + "pending");
            else lines.push_back(head + "error: " + *s.error);
        }
    }
    // The approval text speaks of the hash "shown above", so this line has to follow the plan
    // lines.
    switch (t.state) {
        case TaskState::AwaitingApproval: lines.emplace_back(AWAITING_APPROVAL_TEXT); break;
        case TaskState::Done: lines.emplace_back("Done."); break;
        case TaskState::Denied: lines.push_back("Denied by policy: " + t.deny_reason.value_or("")); break;
        case TaskState::Failed: lines.push_back("Failed: " + t.error.value_or("")); break;
        case TaskState::Paused:
            lines.push_back("Paused safely (" + t.pause_reason.value_or("") + "). It can be resumed.");
            break;
        default: lines.push_back("Working (" + r.state + ")\u2026"); break;
    }
    if (t.result) lines.push_back("Chain check: " + compact(*t.result));
    for (size_t i = 0; i < lines.size(); ++i) r.text += (i ? "\n" : "") + lines[i];
    return r;
}

GenericJson ChatReply::to_json() const {
    GenericJson o = GenericJson::object();
    o.insert("task_id", task_id);
    o.insert("state", state);
    o.insert("pending", pending);
    o.insert("awaiting_approval", awaiting_approval);
    o.insert("plan", plan);
    o.insert("text", text);
    o.insert("result", result);
    // Absent values are written as null, so the set of keys stays the same for each reply.
    o.insert("deny_reason", deny_reason ? GenericJson(*deny_reason) : GenericJson());
    o.insert("error", error ? GenericJson(*error) : GenericJson());
    return o;
}

}  // namespace kelvarin_kwp::chat
