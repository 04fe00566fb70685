/*
 * Routes one instruction to specialist agents by keywords and reports what came of it. classify
 * picks the kinds; for each, dispatch takes a registered agent and either runs the developer
 * pipeline directly or sends a signed task request and waits for the resulting task. A kind that
 * cannot be served becomes a refusal text and the loop goes on, while a failure in messaging,
 * reading tasks or saving memory ends the dispatch with an error. A shortened record of the report
 * is saved in the coordinator's memory before the report is returned.
 */
#include "kelvarin_agents/agents/coordinator.hpp"

#include <algorithm>

#include "kelvarin_agents/developer.hpp"
#include "kelvarin_agents/intent.hpp"

namespace kelvarin_kwp::agents::coordinator {

namespace {

// Words are searched as plain substrings of the lowercased instruction, so "redeploy" matches
// "deploy", and an entry with a capital letter would not match. A hit in this list overrides all
// the other routing lists.
constexpr std::string_view DEVELOPMENT[] = {"develop", "generate a contract", "create a contract", "write a contract",
                                            "new contract", "deploy", "build a contract", "開発", "コントラクトを作成",
                                            "コントラクトを作", "デプロイ", "生成して"};
// The space or tab after "send" and "pay" keeps "sender" and "payload" from counting as transfers.
// WALLET has the bare words, so those texts still route to the wallet kind, but without requiring
// the transfer action.
constexpr std::string_view TRANSFER[] = {"transfer", "send ", "send\t", "pay ", "送金", "振込", "支払"};
constexpr std::string_view CONTRACT_CALL[] = {"call the", "call contract", "invoke", "呼び出", "実行して"};
constexpr std::string_view SECURITY[] = {"risk",     "danger", "simulate", "simulation", "screen", "audit", "vulnerab",
                                         "危険",     "安全",   "シミュレーション", "監査", "脆弱", "リスク"};
// A contract word alone does not select security; it does so together with a CHECK word.
constexpr std::string_view CONTRACT[] = {"contract", "コントラクト", "契約"};
constexpr std::string_view CHECK[] = {"check", "調べ"};
constexpr std::string_view WALLET[] = {"balance", "wallet", "history", "asset", "transfer", "send", "pay",
                                       "残高",    "ウォレット", "履歴", "資産", "送金", "振込", "支払"};
constexpr std::string_view NETWORK[] = {"tps",        "validator", "network", "height",       "block",
                                        "health",     "status",    "finality", "バリデータ", "ネットワーク",
                                        "ブロック",   "障害",      "状態",     "高さ"};

// The array is taken by reference so that its size is deduced. The text must already be lowercase,
// since the comparison is exact.
template <size_t N>
bool any_of(const std::string& lower, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

bool wants_development(std::string_view i) { return any_of(intent::lowercase(i), DEVELOPMENT); }
// This and wants_contract_call do not route: dispatch uses them to decide which actions a chosen
// kind must be allowed to perform.
bool wants_transfer(std::string_view i) { return any_of(intent::lowercase(i), TRANSFER); }
bool wants_contract_call(std::string_view i) { return any_of(intent::lowercase(i), CONTRACT_CALL); }

// Development stands alone: "deploy and check the balance" gives only "developer". Otherwise
// several kinds can apply, in the order dispatch will serve them: "check the contract balance"
// gives "security", then "wallet".
std::vector<std::string> classify(std::string_view instruction) {
    const std::string lower = intent::lowercase(instruction);
    if (any_of(lower, DEVELOPMENT)) return {"developer"};
    std::vector<std::string> out;
    const bool contract = any_of(lower, CONTRACT);
    if (any_of(lower, SECURITY) || (contract && any_of(lower, CHECK))) out.push_back("security");
    if (any_of(lower, WALLET)) out.push_back("wallet");
    if (any_of(lower, NETWORK)) out.push_back("network");
    // A contract mention that neither security nor wallet claimed falls to wallet, even after
    // network: "contract height" gives "network", "wallet".
    if (contract && !has(out, "wallet") && !has(out, "security")) out.push_back("wallet");
    // The result is never empty, so each dispatch tries at least one kind.
    if (out.empty()) out.push_back("network");
    return out;
}

// An absent result or reason still gets its member, so every assignment has the same six.
GenericJson to_json(const DelegationOutcome& d) {
    return runtime::obj({{"kind", d.kind},
                         {"agent_id", d.agent_id},
                         {"task_id", d.task_id},
                         {"state", d.state},
                         {"result", d.result ? *d.result : GenericJson()},
                         {"deny_reason", d.deny_reason ? GenericJson(*d.deny_reason) : GenericJson()}});
}

namespace {
GenericJson texts(const std::vector<std::string>& v) {
    GenericJson::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return GenericJson(std::move(a));
}
}  // namespace

namespace {
// A developer assignment: the draft stands in for the task.
DelegationOutcome developer_outcome(const std::string& agent_id, const developer::DraftRecord& d) {
    const std::string status(developer::display_name(d.status));
    // Only a boolean true counts as passed. A test record with the member missing or of another
    // type still adds to tests_total: two true and one without it give 2 of 3.
    const auto passed = std::count_if(d.test_results.begin(), d.test_results.end(), [](const GenericJson& r) {
        const auto* p = r.get("passed");
        return p && std::holds_alternative<bool>(p->variant()) && std::get<bool>(p->variant());
    });
    auto opt = [](const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(nullptr); };
    // Both a draft without an audit and an audit without a verdict end as a null audit_verdict.
    const GenericJson* verdict = d.audit ? d.audit->get("verdict") : nullptr;
    GenericJson result = runtime::obj({{"draft_id", d.draft_id},
                                       {"status", status},
                                       {"program", opt(d.program_name)},
                                       {"code_hash", opt(d.code_hash)},
                                       {"generations", uint64_t(d.generations)},
                                       {"audit_verdict", verdict ? *verdict : GenericJson(nullptr)},
                                       {"tests_passed", uint64_t(passed)},
                                       {"tests_total", uint64_t(d.test_results.size())}});
    // The draft id takes the place of task_id and the draft status that of the task state, so for
    // kind "developer" the id must be looked up among drafts, not tasks.
    return {"developer", agent_id, d.draft_id, status, std::move(result), d.failure_reason};
}
}  // namespace

GenericJson to_json(const CoordinatorReport& r) {
    GenericJson::Array list;
    for (const auto& d : r.assignments) list.push_back(to_json(d));
    return runtime::obj({{"instruction", r.instruction},
                         {"routed_kinds", texts(r.routed_kinds)},
                         {"assignments", GenericJson(std::move(list))},
                         {"refusals", texts(r.refusals)}});
}

// Kinds are served one after another and the wait applies to each task anew: three routed kinds
// with a wait of 10 seconds can wait 30 in all. The developer branch does not use it.
error::Result<CoordinatorReport> Coordinator::dispatch(std::string_view coordinator_id, std::string_view instruction,
                                                       std::chrono::milliseconds wait) {
    CoordinatorReport report;
    report.instruction = std::string(instruction);
    report.routed_kinds = classify(instruction);
    // One copy taken before the loop; the kind and status checks below read it, not the live
    // records.
    const auto agents = rt_->list_agents();
    std::vector<std::string> required;
    if (wants_transfer(instruction)) required.emplace_back("transfer");
    if (wants_contract_call(instruction)) required.emplace_back("call_contract");

    for (const auto& kind : report.routed_kinds) {
        // Takes the first agent of the kind and never the coordinator itself. If that one is not
        // running the kind is refused, without trying another of the same kind.
        auto chosen = std::find_if(agents.begin(), agents.end(), [&](const model::AgentRecord& a) {
            return a.kind == kind && a.agent_id != coordinator_id;
        });
        if (chosen == agents.end()) {
            report.refusals.push_back("no " + kind + " specialist registered");
            continue;
        }
        if (chosen->status != model::AgentStatus::Running) {
            report.refusals.push_back(kind + " specialist is not running");
            continue;
        }
        if (kind == "developer") {
            // The instruction serves as the specification, with at most 3 attempts. A draft that
            // ended badly is still an assignment with its failure reason; only an error of the
            // call becomes a refusal.
            auto draft = rt_->develop_contract(chosen->agent_id, instruction, 3);
            if (!draft) {
                report.refusals.push_back("developer pipeline failed: " + draft.error().to_string());
                continue;
            }
            report.assignments.push_back(developer_outcome(chosen->agent_id, *draft));
            continue;
        }
        // A kind without a list of allowed actions skips this check. The required actions come
        // from the whole instruction, so each kind must allow them all: for "check the risk and
        // send 5", security is refused if its list lacks "transfer", while wallet can still go on.
        if (auto allowed = rt_->allowed_actions_for(kind)) {
            bool refused = false;
            for (const auto& action : required) {
                if (has(*allowed, action)) continue;
                std::string list;
                for (size_t i = 0; i < allowed->size(); ++i) list += (i ? ", " : "") + (*allowed)[i];
                report.refusals.push_back(kind + " specialist cannot perform '" + action +
                                          "' (kind is restricted to: " + list + ")");
                // The flag lets every missing action add its own refusal before the kind is
                // skipped.
                refused = true;
            }
            if (refused) continue;
        }
        auto msg = rt_->send_message(coordinator_id, chosen->agent_id, model::AgentMessageKind::TaskRequest,
                                     runtime::obj({{"instruction", std::string(instruction)},
                                                   {"via", "coordinator"},
                                                   {"kind", kind}}));
        if (!msg) return error::fail(msg.error());
        auto tasks = rt_->list_tasks(chosen->agent_id);
        if (!tasks) return error::fail(tasks.error());
        // send_message answers the message, not the task, so the task is found by the idempotency
        // key it was submitted with.
        const std::string key = "a2a:" + msg->message_id;
        auto task = std::find_if(tasks->begin(), tasks->end(), [&](const model::TaskRecord& t) {
            return t.client_idempotency_key && *t.client_idempotency_key == key;
        });
        if (task == tasks->end()) {
            report.refusals.push_back(kind + " specialist did not accept the task");
            continue;
        }
        auto done = rt_->wait_task(chosen->agent_id, task->task_id, wait);
        if (!done) return error::fail(done.error());
        // The state is the one reached when the wait ended, so it can be unfinished or awaiting
        // the owner's approval.
        report.assignments.push_back({kind, chosen->agent_id, done->task_id, std::string(model::display_name(done->state)),
                                      done->result, done->deny_reason});
    }

    // The remembered form leaves out each task's result and deny reason; only the returned report
    // carries them.
    GenericJson::Array summary;
    for (const auto& d : report.assignments)
        summary.push_back(runtime::obj({{"kind", d.kind}, {"agent_id", d.agent_id}, {"task_id", d.task_id}, {"state", d.state}}));
    // Both start as explicit arrays so that as_array_mut has an array to append to and an empty
    // list is saved as one.
    GenericJson routed = GenericJson(GenericJson::Array{}), refusals = GenericJson(GenericJson::Array{});
    for (const auto& k : report.routed_kinds) routed.as_array_mut()->emplace_back(k);
    for (const auto& r : report.refusals) refusals.as_array_mut()->emplace_back(r);
    const GenericJson record = runtime::obj({{"instruction", report.instruction},
                                             {"routed_kinds", routed},
                                             {"assignments", GenericJson(std::move(summary))},
                                             {"refusals", refusals}});
    // A failed save answers an error instead of the report, but the tasks and drafts made above
    // remain.
    if (auto r = rt_->record_memory(coordinator_id, MEMORY_KEY, record.dump()); !r) return error::fail(r.error());
    return report;
}

}  // namespace kelvarin_kwp::agents::coordinator
