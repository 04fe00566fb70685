/*
 * Converts agents, plans, steps, tasks and messages to JSON and back, defines the built-in agent
 * kinds, and produces identifiers, timestamps and plan hashes. Writers put absent optional members
 * out as null; readers gather the named members into positions, then check and convert them one at
 * a time, stopping at the first error. Both directions share text tables indexed by enum value or
 * variant position, so the order of those tables is part of the format. The plan hash is computed
 * over the writer's output, which ties it to the JSON form of plans and actions.
 */
#include "kelvarin_agents/model.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cerrno>

#include "kelvarin_core/hex.hpp"
#include "kelvarin_core/keccak.hpp"
#include "try.hpp"

namespace kelvarin_kwp::model {

namespace {

using jsontext::collect;
using jsontext::Fields;
using jsontext::read_bool;
using jsontext::read_i64;
using jsontext::read_string;
using jsontext::read_u64;

// Indexed by the numeric value of AgentStatus in as_str, and the position found when reading is
// cast back to the enum. Its order must therefore follow the enum's.
constexpr std::string_view STATUS_TEXTS[] = {"stopped", "running", "emergency_stopped"};
// Runs parallel to STATUS_TEXTS: index 2 is "emergency_stopped" there and "EmergencyStopped" here.
// These names serve display_name alone and are not read back.
constexpr std::string_view STATUS_NAMES[] = {"Stopped", "Running", "EmergencyStopped"};
// Follows the order of TaskState, as does STATE_NAMES below; index 2 is "policy_check" here and
// "PolicyCheck" there. A new state must go into the same place in the enum and in both tables.
constexpr std::string_view STATE_TEXTS[] = {"pending", "planning", "policy_check", "simulating",
                                            "awaiting_approval", "executing", "verifying", "done",
                                            "denied", "failed", "paused"};
constexpr std::string_view STATE_NAMES[] = {"Pending", "Planning", "PolicyCheck", "Simulating",
                                            "AwaitingApproval", "Executing", "Verifying", "Done",
                                            "Denied", "Failed", "Paused"};
constexpr std::string_view MESSAGE_KIND_TEXTS[] = {
    "task_request", "task_result", "info", "task_offer", "offer_accepted", "offer_declined",
    "work_submitted", "completion_accepted", "completion_rejected", "task_settled", "task_refunded",
    "rating_submitted"};
// Follows the order of the alternatives in PlannedAction, since action_tag indexes it with the
// variant's index. The same numbers select the case in action_members, so "transfer" is 5 in the
// variant, in this table and in that switch.
constexpr std::string_view ACTION_TAGS[] = {"read_balance", "read_contract", "read_chain_status", "remember",
                                            "call_contract", "transfer", "deploy_contract"};
// Parallel to ACTION_TAGS, and used to name the action in the description passed along for error
// messages.
constexpr std::string_view ACTION_VARIANTS[] = {"ReadBalance", "ReadContract", "ReadChainStatus", "Remember",
                                                "CallContract", "Transfer", "DeployContract"};

GenericJson opt_text(const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(nullptr); }

// Unwraps a Read<T> into `out`, or returns its message from the enclosing reader.
// Optional member: missing and null both read as absent.
template <class T, class F>
jsontext::ReadResult read_opt(const GenericJson* v, std::optional<T>& out, F&& read) {
    if (!v || v->is_null()) return {};
    auto r = read(*v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// Gives collapse the Read result that read_opt expects, so free-form JSON can be read as an
// optional member like the typed ones.
Read<GenericJson> held(const GenericJson& v) { return jsontext::collapse(v); }

}  // namespace

std::string_view as_str(AgentStatus s) { return STATUS_TEXTS[size_t(s)]; }
std::string_view as_str(TaskState s) { return STATE_TEXTS[size_t(s)]; }
std::string_view as_str(AgentMessageKind k) { return MESSAGE_KIND_TEXTS[size_t(k)]; }
std::string_view display_name(AgentStatus s) { return STATUS_NAMES[size_t(s)]; }
std::string_view display_name(TaskState s) { return STATE_NAMES[size_t(s)]; }
// Takes the tag from the alternative the variant holds, so an action carries no separate tag that
// could disagree with its contents.
std::string_view action_tag(const PlannedAction& a) { return ACTION_TAGS[a.index()]; }

// ---- writing ----

GenericJson to_json(const PlannedAction& a) {
    GenericJson o = GenericJson::object();
    // The tag is a member of the same object as the action's own fields, which is the form
    // planned_action_from looks for. No action may therefore have a field called action.
    o.insert("action", std::string(action_tag(a)));
    std::visit(
        [&o](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // ReadChainStatus has no branch because it has no fields, so only its tag is written.
            // A new alternative without a branch would compile just as quietly and lose its
            // fields.
            if constexpr (std::is_same_v<K, ReadBalance>) o.insert("address", k.address);
            else if constexpr (std::is_same_v<K, ReadContract>) o.insert("contract", k.contract);
            else if constexpr (std::is_same_v<K, Remember>) {
                o.insert("key", k.key);
                o.insert("value", k.value);
            } else if constexpr (std::is_same_v<K, CallContract>) {
                o.insert("contract", k.contract);
                o.insert("method", k.method);
                o.insert("args", k.args);
                o.insert("gas_limit", k.gas_limit);
            } else if constexpr (std::is_same_v<K, Transfer>) {
                o.insert("recipient", k.recipient);
                o.insert("amount", k.amount);
            } else if constexpr (std::is_same_v<K, DeployContract>) o.insert("draft_id", k.draft_id);
        },
        a);
    return o;
}

GenericJson to_json(const AgentRecord& r) {
    GenericJson o = GenericJson::object();
    o.insert("agent_id", r.agent_id);
    o.insert("owner", r.owner);
    o.insert("kind", r.kind);
    o.insert("label", r.label);
    o.insert("algorithm", r.algorithm);
    o.insert("public_key", r.public_key);
    o.insert("status", std::string(as_str(r.status)));
    o.insert("created_at", r.created_at);
    return o;
}

// The compact text of this object is what plan_hash digests. Adding or renaming a member here, or
// in the action writer, changes the hash of plans whose contents stayed the same.
GenericJson to_json(const Plan& p) {
    GenericJson o = GenericJson::object();
    o.insert("rationale", p.rationale);
    o.insert("steps", to_json(p.steps));
    o.insert("refusal", opt_text(p.refusal));
    return o;
}

GenericJson to_json(const StepRecord& s) {
    GenericJson o = GenericJson::object();
    o.insert("index", s.index);
    o.insert("action", to_json(s.action));
    o.insert("idempotency_key", s.idempotency_key);
    o.insert("submitted_tx_hash", opt_text(s.submitted_tx_hash));
    // An absent result and a result that is itself null are both written as null, and both read
    // back as absent.
    o.insert("result", s.result ? *s.result : GenericJson(nullptr));
    o.insert("error", opt_text(s.error));
    return o;
}

// Nested plan and steps are written through their own writers, and absent optionals stay visible
// as null. task_record_from reads the same sixteen names, so the two must change together.
GenericJson to_json(const TaskRecord& t) {
    GenericJson o = GenericJson::object();
    o.insert("task_id", t.task_id);
    o.insert("agent_id", t.agent_id);
    o.insert("instruction", t.instruction);
    o.insert("client_idempotency_key", opt_text(t.client_idempotency_key));
    o.insert("state", std::string(as_str(t.state)));
    o.insert("pause_reason", opt_text(t.pause_reason));
    o.insert("plan", t.plan ? to_json(*t.plan) : GenericJson(nullptr));
    o.insert("steps", to_json(t.steps));
    o.insert("next_step", t.next_step);
    o.insert("deny_reason", opt_text(t.deny_reason));
    o.insert("error", opt_text(t.error));
    o.insert("approved", t.approved);
    o.insert("approved_plan_hash", opt_text(t.approved_plan_hash));
    o.insert("result", t.result ? *t.result : GenericJson(nullptr));
    o.insert("created_at", t.created_at);
    o.insert("updated_at", t.updated_at);
    return o;
}

GenericJson to_json(const AgentMessage& m) {
    GenericJson o = GenericJson::object();
    o.insert("message_id", m.message_id);
    o.insert("from", m.from);
    o.insert("to", m.to);
    o.insert("kind", std::string(as_str(m.kind)));
    o.insert("payload", m.payload);
    o.insert("sent_at", m.sent_at);
    o.insert("signature", opt_text(m.signature));
    return o;
}

// ---- reading ----

namespace {

// Reads the fields of the action whose position in ACTION_TAGS is tag. In the object form the body
// is the whole object with action still in it, so collect has to accept a key that names does not
// list; in the array form the tag has already been removed.
Read<PlannedAction> action_members(size_t tag, const GenericJson& body) {
    const std::string variant = "struct variant PlannedAction::" + std::string(ACTION_VARIANTS[tag]);
    Fields f;
    switch (tag) {
        case 0: {
            constexpr std::string_view names[] = {"address"};
            KWP_TRY(f, collect(body, names, variant, {0}));
            ReadBalance k;
            KWP_TRY(k.address, read_string(*f.at[0]));
            return k;
        }
        case 1: {
            constexpr std::string_view names[] = {"contract"};
            KWP_TRY(f, collect(body, names, variant, {0}));
            ReadContract k;
            KWP_TRY(k.contract, read_string(*f.at[0]));
            return k;
        }
        case 2: {
            // There are no fields to read, but the body still goes through collect so that an
            // error it reports is passed on.
            KWP_TRY(f, collect(body, {}, variant, {}));
            return ReadChainStatus{};
        }
        case 3: {
            constexpr std::string_view names[] = {"key", "value"};
            KWP_TRY(f, collect(body, names, variant, {0, 1}));
            Remember k;
            KWP_TRY(k.key, read_string(*f.at[0]));
            KWP_TRY(k.value, read_string(*f.at[1]));
            return k;
        }
        case 4: {
            constexpr std::string_view names[] = {"contract", "method", "args", "gas_limit"};
            KWP_TRY(f, collect(body, names, variant, {0, 1, 2, 3}));
            CallContract k;
            KWP_TRY(k.contract, read_string(*f.at[0]));
            KWP_TRY(k.method, read_string(*f.at[1]));
            // The arguments are kept as JSON of whatever type they have; nothing here checks them
            // against the method.
            k.args = jsontext::collapse(*f.at[2]);
            KWP_TRY(k.gas_limit, read_i64(*f.at[3]));
            return k;
        }
        case 5: {
            constexpr std::string_view names[] = {"recipient", "amount"};
            KWP_TRY(f, collect(body, names, variant, {0, 1}));
            Transfer k;
            KWP_TRY(k.recipient, read_string(*f.at[0]));
            KWP_TRY(k.amount, read_i64(*f.at[1]));
            return k;
        }
        // Takes tag 6, deploy_contract. Tags come from action_tag_of, which returns only positions
        // within the seven-entry table, and having a default means every path returns a value.
        default: {
            constexpr std::string_view names[] = {"draft_id"};
            KWP_TRY(f, collect(body, names, variant, {0}));
            DeployContract k;
            KWP_TRY(k.draft_id, read_string(*f.at[0]));
            return k;
        }
    }
}

// Finds the tag by exact, case-sensitive comparison and returns its position, so "transfer" gives
// 5. Anything other than a string is reported as a type error, and an unlisted string as an
// unknown variant.
Read<size_t> action_tag_of(const GenericJson& v) {
    const auto* s = v.as_string();
    if (!s) return std::unexpected(jsontext::invalid_type(v, "variant identifier"));
    auto it = std::find(std::begin(ACTION_TAGS), std::end(ACTION_TAGS), *s);
    if (it == std::end(ACTION_TAGS)) return std::unexpected(jsontext::unknown_variant(*s, ACTION_TAGS));
    return size_t(it - std::begin(ACTION_TAGS));
}

}  // namespace

// Accepts an action in two forms: an object with an action member, or an array that starts with
// the tag.
Read<PlannedAction> planned_action_from(const GenericJson& v) {
    constexpr std::string_view EXPECTED = "internally tagged enum PlannedAction";
    if (const auto* a = v.as_array()) {
        if (a->empty()) return std::unexpected("invalid length 0, expected " + std::string(EXPECTED));
        size_t tag;
        KWP_TRY(tag, action_tag_of(a->front()));
        // The remaining elements become the body, in order: ["transfer", "abc", 5] gives tag 5 and
        // the body ["abc", 5], in which recipient comes before amount.
        return action_members(tag, GenericJson(GenericJson::Array(a->begin() + 1, a->end())));
    }
    const auto* m = v.as_object();
    if (!m) return std::unexpected(jsontext::invalid_type(v, EXPECTED));
    const GenericJson* tag_value = nullptr;
    // Walks all members instead of looking the key up, because the object can hold a repeated key.
    // Two action members are refused, so it is never unclear which one decides the type.
    for (const auto& [k, e] : *m) {
        if (k != "action") continue;
        if (tag_value) return std::unexpected(std::string("duplicate field `action`"));
        tag_value = &e;
    }
    if (!tag_value) return std::unexpected(std::string("missing field `action`"));
    size_t tag;
    KWP_TRY(tag, action_tag_of(*tag_value));
    return action_members(tag, v);
}

// All eight members are required. Each index matches a position in names, so the two must be kept
// in step when a member is added.
Read<AgentRecord> agent_record_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"agent_id", "owner", "kind", "label",
                                          "algorithm", "public_key", "status", "created_at"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct AgentRecord", {0, 1, 2, 3, 4, 5, 6, 7}));
    AgentRecord r;
    KWP_TRY(r.agent_id, read_string(*f.at[0]));
    KWP_TRY(r.owner, read_string(*f.at[1]));
    KWP_TRY(r.kind, read_string(*f.at[2]));
    KWP_TRY(r.label, read_string(*f.at[3]));
    KWP_TRY(r.algorithm, read_string(*f.at[4]));
    KWP_TRY(r.public_key, read_string(*f.at[5]));
    // The variant reader yields a position in STATUS_TEXTS, so it goes into a plain number first
    // and is cast to the enum once the read has succeeded.
    size_t status;
    KWP_TRY(status, jsontext::read_variant(*f.at[6], STATUS_TEXTS, "enum AgentStatus"));
    r.status = AgentStatus(status);
    KWP_TRY(r.created_at, read_u64(*f.at[7]));
    return r;
}

Read<Plan> plan_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"rationale", "steps", "refusal"};
    Fields f;
    // Only rationale and steps are required. A missing refusal leaves a null pointer at position
    // 2, which read_opt turns into an absent value.
    KWP_TRY(f, collect(v, names, "struct Plan", {0, 1}));
    Plan p;
    KWP_TRY(p.rationale, read_string(*f.at[0]));
    KWP_TRY(p.steps, list_from<PlannedAction>(*f.at[1], planned_action_from));
    if (auto r = read_opt(f.at[2], p.refusal, read_string); !r) return std::unexpected(r.error());
    return p;
}

Read<StepRecord> step_record_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"index", "action", "idempotency_key", "submitted_tx_hash", "result", "error"};
    Fields f;
    // The first three members are required; the transaction hash, result and error may be missing
    // or null, as they are for a step without an outcome.
    KWP_TRY(f, collect(v, names, "struct StepRecord", {0, 1, 2}));
    StepRecord s;
    KWP_TRY(s.index, read_u64(*f.at[0]));
    KWP_TRY(s.action, planned_action_from(*f.at[1]));
    KWP_TRY(s.idempotency_key, read_string(*f.at[2]));
    if (auto r = read_opt(f.at[3], s.submitted_tx_hash, read_string); !r) return std::unexpected(r.error());
    if (auto r = read_opt(f.at[4], s.result, held); !r) return std::unexpected(r.error());
    if (auto r = read_opt(f.at[5], s.error, read_string); !r) return std::unexpected(r.error());
    return s;
}

Read<TaskRecord> task_record_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"task_id", "agent_id", "instruction", "client_idempotency_key",
                                          "state", "pause_reason", "plan", "steps", "next_step", "deny_reason",
                                          "error", "approved", "approved_plan_hash", "result", "created_at",
                                          "updated_at"};
    Fields f;
    // Required are the three leading texts, state and the two timestamps. The other positions may
    // hold null pointers, so they go through read_opt or are tested before being dereferenced.
    KWP_TRY(f, collect(v, names, "struct TaskRecord", {0, 1, 2, 4, 14, 15}));
    TaskRecord t;
    KWP_TRY(t.task_id, read_string(*f.at[0]));
    KWP_TRY(t.agent_id, read_string(*f.at[1]));
    KWP_TRY(t.instruction, read_string(*f.at[2]));
    if (auto r = read_opt(f.at[3], t.client_idempotency_key, read_string); !r) return std::unexpected(r.error());
    size_t state;
    KWP_TRY(state, jsontext::read_variant(*f.at[4], STATE_TEXTS, "enum TaskState"));
    t.state = TaskState(state);
    if (auto r = read_opt(f.at[5], t.pause_reason, read_string); !r) return std::unexpected(r.error());
    // The plan is read by plan_from, so an error anywhere inside it, down to a single action,
    // fails the whole task record.
    if (auto r = read_opt(f.at[6], t.plan, plan_from); !r) return std::unexpected(r.error());
    // Defaulted members take their default only when missing; null is a type error there.
    if (f.at[7]) KWP_TRY(t.steps, list_from<StepRecord>(*f.at[7], step_record_from));
    if (f.at[8]) KWP_TRY(t.next_step, read_u64(*f.at[8]));
    if (auto r = read_opt(f.at[9], t.deny_reason, read_string); !r) return std::unexpected(r.error());
    if (auto r = read_opt(f.at[10], t.error, read_string); !r) return std::unexpected(r.error());
    // When the member is missing, t.approved keeps the value that TaskRecord gives it.
    if (f.at[11]) KWP_TRY(t.approved, read_bool(*f.at[11]));
    if (auto r = read_opt(f.at[12], t.approved_plan_hash, read_string); !r) return std::unexpected(r.error());
    if (auto r = read_opt(f.at[13], t.result, held); !r) return std::unexpected(r.error());
    KWP_TRY(t.created_at, read_u64(*f.at[14]));
    KWP_TRY(t.updated_at, read_u64(*f.at[15]));
    return t;
}

// Only signature is optional, so an unsigned message reads successfully with an empty signature.
// This function converts the message and does not verify the signature.
Read<AgentMessage> agent_message_from(const GenericJson& v) {
    constexpr std::string_view names[] = {"message_id", "from", "to", "kind", "payload", "sent_at", "signature"};
    Fields f;
    KWP_TRY(f, collect(v, names, "struct AgentMessage", {0, 1, 2, 3, 4, 5}));
    AgentMessage m;
    KWP_TRY(m.message_id, read_string(*f.at[0]));
    KWP_TRY(m.from, read_string(*f.at[1]));
    KWP_TRY(m.to, read_string(*f.at[2]));
    size_t kind;
    KWP_TRY(kind, jsontext::read_variant(*f.at[3], MESSAGE_KIND_TEXTS, "enum AgentMessageKind"));
    m.kind = AgentMessageKind(kind);
    // The payload is kept as JSON without checking its shape against kind; whoever handles the
    // message has to do that.
    m.payload = jsontext::collapse(*f.at[4]);
    KWP_TRY(m.sent_at, read_u64(*f.at[5]));
    if (auto r = read_opt(f.at[6], m.signature, read_string); !r) return std::unexpected(r.error());
    return m;
}

// ---- agent kinds ----

namespace {

// Action names are spelled as in ACTION_TAGS. This list covers all of them except deploy_contract.
constexpr std::string_view ACT_FULL[] = {"read_balance", "read_contract", "read_chain_status",
                                         "remember", "call_contract", "transfer"};
constexpr std::string_view ACT_OBSERVE[] = {"read_chain_status", "read_balance", "read_contract", "remember"};
constexpr std::string_view ACT_SCREEN[] = {"read_balance", "read_contract", "read_chain_status", "remember"};
// Differs from ACT_FULL in its last entry: deploy_contract takes the place of transfer.
constexpr std::string_view ACT_DEVELOP[] = {"read_balance", "read_contract", "read_chain_status",
                                            "remember", "call_contract", "deploy_contract"};

// Holds views only and owns no text, so everything it refers to must outlive it. The entries below
// meet this with string literals and constant arrays.
struct KindData {
    std::string_view kind, description, prompt;
    std::span<const std::string_view> actions;
};

class BuiltinKind final : public AgentKind {
public:
    explicit BuiltinKind(const KindData& d) : d_(d) {}
    std::string_view kind() const override { return d_.kind; }
    std::string_view description() const override { return d_.description; }
    std::string_view system_prompt() const override { return d_.prompt; }
    // Builds a new vector on each call, in the order of the underlying list, so a caller may
    // change its copy without affecting the kind.
    std::vector<std::string_view> allowed_actions() const override { return {d_.actions.begin(), d_.actions.end()}; }

private:
    // A reference, not a copy: the KindData must live as long as this object. The entries of
    // BUILTIN_KINDS do, being static.
    const KindData& d_;
};

// The first member is the name under which make registers the kind and create looks it up. An
// entry added here is registered without further code.
const KindData BUILTIN_KINDS[] = {
    {"generic", "General-purpose read/act agent within its grant.",
     "You are a ZAVELO agent. Produce plans only from the allowed action set.", ACT_FULL},
    {"wallet", "Wallet analysis, transfers, swaps and staking assistance.",
     "You are a ZAVELO Wallet Agent: analyse balances and propose bounded transfers or contract calls.", ACT_FULL},
    {"network", "Network observation: height, finality, validator-facing status reads.",
     "You are a ZAVELO Network Agent: observe chain status and report anomalies. Read-only by design.", ACT_OBSERVE},
    {"security", "Pre-execution simulation and risk screening of planned actions.",
     "You are a ZAVELO Security Agent: screen planned actions, prefer read-only checks and simulations.", ACT_SCREEN},
    {"coordinator",
     "Decomposes user goals, delegates to specialist agents over A2A, and aggregates results. Never writes to the "
     "chain itself.",
     "You are a ZAVELO Coordinator Agent: observe status and record coordination outcomes. Delegation is done by the "
     "coordinator component, not by your own plans.",
     ACT_OBSERVE},
    {"developer",
     "TAVRO AI development: generates, compiles, tests, audits and (with human approval) deploys TAVRO contracts to "
     "the isolated testnet.",
     "You are a ZAVELO Developer Agent: develop TAVRO contracts through the developer pipeline and inspect chain "
     "state. Deployments happen only through the audited-draft pipeline with human approval, never from a plan.",
     ACT_DEVELOP},
};

}  // namespace

AgentKindRegistry AgentKindRegistry::make() {
    AgentKindRegistry r;
    // The loop variable is itself a reference, so the captured d refers to the table entry and
    // stays valid after the loop. Iterating by value would leave each factory with a dangling
    // reference.
    for (const auto& d : BUILTIN_KINDS)
        r.register_kind(std::string(d.kind), [&d] { return std::make_shared<const BuiltinKind>(d); });
    return r;
}

// Calls the registered factory, which for the built-in kinds makes a new object each time. An
// unknown name gives an invalid-input error ending in that name.
Result<std::shared_ptr<const AgentKind>> AgentKindRegistry::create(std::string_view name) const {
    auto it = factories_.find(name);
    if (it == factories_.end()) return error::fail(KwpError::invalid(std::string(UNKNOWN_KIND_PREFIX) + std::string(name)));
    return it->second();
}

// ---- identifiers, clock and plan hash ----

uint64_t now_unix() {
    // Fractions of a second are cut off, so 1.9 seconds after the epoch gives 1. A clock set
    // before 1970 gives 0 instead of wrapping to a huge unsigned number.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : uint64_t(secs);
}

// Depends on its arguments alone, so the same prefix, seed, time and random bytes give the same
// identifier. The hash input is the seed, the time in decimal digits and the 16 raw bytes. Only
// the first 8 bytes of the digest are used, so the prefix "listing" yields "listing-" followed by
// 16 hex digits.
std::string make_id_from(std::string_view prefix, std::string_view seed, uint64_t now, const uint8_t (&random)[16]) {
    std::string input(seed);
    input += std::to_string(now);
    input.append(reinterpret_cast<const char*>(random), 16);
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    return std::string(prefix) + "-" + kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), 8));
}

std::string make_id(std::string_view prefix, std::string_view seed) {
    uint8_t random[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than requested, so the loop asks for the rest: after 10
    // bytes it requests 6 more at offset 10. An interrupted call is simply repeated.
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n > 0) got += size_t(n);
        else if (n < 0 && errno != EINTR) std::abort();  // no entropy source: no safe identifier exists
    }
    return make_id_from(prefix, seed, now_unix(), random);
}

// Two plans have the same hash when their written JSON is the same, and that covers rationale and
// refusal as well as the steps. The leading tag keeps this input apart from other data hashed with
// the same function. Unlike in make_id_from, the full 32-byte digest is kept, giving 64 hex
// digits.
std::string plan_hash(const Plan& plan) {
    std::string input(PLAN_HASH_TAG);
    input += jsontext::compact(to_json(plan));
    auto d = kelvarin_core::keccak::sha3_256({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    return kelvarin_core::hex::encode(std::span<const uint8_t>(d.data(), d.size()));
}

}  // namespace kelvarin_kwp::model
