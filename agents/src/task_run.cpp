// The task state machine: planning, the step loop and the final chain check, the persistence of
// one task, and the execution of value-moving steps.
#include <algorithm>

#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/intent.hpp"
#include "kelvarin_agents/planner.hpp"
#include "kelvarin_agents/policy.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/developer.hpp"
#include "kelvarin_core/tavro/addresses.hpp"
#include "kelvarin_core/proposal.hpp"
#include "try.hpp"

namespace kelvarin_kwp::runtime {

using model::AgentStatus;
using model::PlannedAction;
using model::TaskRecord;
using model::TaskState;

// ---- persistence ----

Result<void> save_task(const AgentHandle& h, const TaskRecord& task) {
    // The lock covers both the load and the save. The whole list is rewritten each time, so two
    // tasks of one agent saving at once would otherwise overwrite each other's changes. A caller
    // must not already hold tasks_mu.
    std::lock_guard g(h.tasks_mu);
    std::vector<TaskRecord> tasks;
    KWP_TRY(tasks, h.store.load_tasks());
    for (auto& t : tasks)
        if (t.task_id == task.task_id) t = task;
    // The loop above only replaces an entry with the same task_id. A task that is not in the
    // stored list is not appended, so it has to be stored before it is run.
    return h.store.save_tasks(tasks);
}

// Sets the result and moves next_step past it in a single save, so the stored task never shows one
// without the other. Finishing index 2 stores next_step 3, and a later run resumes there. An index
// outside task.steps throws from at().
Result<void> complete_step(const AgentHandle& h, TaskRecord& task, uint64_t index, GenericJson result) {
    task.steps.at(size_t(index)).result = std::move(result);
    task.next_step = index + 1;
    task.updated_at = model::now_unix();
    return save_task(h, task);
}

// Turns a plan into the records that hold each step's progress. Record i belongs to plan step i,
// and execution uses one index for both lists, so neither may be reordered or filtered alone.
std::vector<model::StepRecord> build_step_records(const std::vector<PlannedAction>& steps, std::string_view agent_id,
                                                  std::string_view task_id) {
    std::vector<model::StepRecord> out;
    for (size_t i = 0; i < steps.size(); ++i) {
        model::StepRecord r;
        r.index = i;
        r.action = steps[i];
        // The position is part of the key's input along with the agent, the task and the action,
        // so two equal transfers at positions 0 and 1 are still passed in as different steps.
        r.idempotency_key = store::step_idempotency_key(agent_id, task_id, i, steps[i]);
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// Stamps and saves the task, then writes its audit entry; a failed save writes no entry.
Result<void> record(const AgentHandle& h, TaskRecord& task, std::string_view event, GenericJson details) {
    task.updated_at = model::now_unix();
    KWP_CHECK(save_task(h, task));
    // The save comes first, so an audit failure is returned to the caller with the new task state
    // already stored. An empty event means a plain state save with no audit entry.
    if (!event.empty()) KWP_CHECK(h.store.audit(event, std::move(details)));
    return {};
}

// Copies the member out, so the result does not depend on the lifetime of the object. A missing
// key gives a default value where a dereference of the lookup would hit a null pointer.
GenericJson member_or_null(const GenericJson& o, std::string_view k) {
    const GenericJson* v = o.get(k);
    return v ? *v : GenericJson();
}

// Continue means next_step has moved on and the loop may take the next action. Stop means the
// task's new state is already saved and the run ends without an error.
enum class StepOutcome { Continue, Stop };

// Handles the reads and the memory write here and hands every other action to execute_write_step.
// A failed chain or store call returns before next_step is saved, so the next run starts again at
// the same step.
Result<StepOutcome> execute_step(const SharedState& shared, const AgentHandle& h, const model::AgentRecord& agent,
                                 TaskRecord& task, uint64_t index, const PlannedAction& action,
                                 const store::RuntimeConfig& config) {
    if (const auto* a = std::get_if<model::ReadBalance>(&action)) {
        int64_t bal = 0;
        KWP_TRY(bal, shared->chain->balance(a->address));
        KWP_CHECK(complete_step(h, task, index, obj({{"address", a->address}, {"balance", bal}})));
        return StepOutcome::Continue;
    }
    if (const auto* a = std::get_if<model::ReadContract>(&action)) {
        kelvarin_core::json::Json contracts;
        KWP_TRY(contracts, shared->chain->contracts_snapshot());
        const kelvarin_core::json::Json* c = contracts.get(a->contract);
        // Only a successful snapshot without this contract comes here. A snapshot that could not
        // be read has already returned as an error above, and the step stays open.
        if (!c) {
            // An unknown contract is the step's outcome, not a fault of the run.
            task.steps.at(size_t(index)).error = "contract not found";
            // The step is passed over with an error and no result, which is why complete_step is
            // not used. Later steps still run.
            task.next_step = index + 1;
            task.updated_at = model::now_unix();
            KWP_CHECK(save_task(h, task));
            return StepOutcome::Continue;
        }
        // These pointers lead into the local snapshot and may not outlive it. Each level is tested
        // before the next: without a program, or with a name that is not a string, the result
        // holds an empty name.
        const kelvarin_core::json::Json* program = c->get("program");
        const kelvarin_core::json::Json* name = program ? program->get("name") : nullptr;
        const kelvarin_core::json::Json* storage = c->get("storage");
        KWP_CHECK(complete_step(h, task, index,
                                obj({{"contract", a->contract},
                                     {"name", name && name->is_str() ? *name->as_str() : std::string()},
                                     {"storage", storage ? convert::to_generic(*storage) : GenericJson()}})));
        return StepOutcome::Continue;
    }
    if (std::holds_alternative<model::ReadChainStatus>(action)) {
        kelvarin_core::json::Json state;
        KWP_TRY(state, shared->chain->state_snapshot());
        uint64_t height = 0;
        KWP_TRY(height, shared->chain->height());
        // The state root is computed here from the snapshot just taken, so this step needs the
        // full state and not just a chain header.
        KWP_CHECK(complete_step(h, task, index,
                                obj({{"height", height}, {"state_root", kelvarin_core::core::state_root(state)}})));
        return StepOutcome::Continue;
    }
    if (const auto* a = std::get_if<model::Remember>(&action)) {
        {
            // Load, change and save happen under one lock so that no other key is lost. The inner
            // block ends the lock before complete_step takes tasks_mu, so the two are not held
            // together. A crash between the two saves repeats the step, which stores the same
            // value under the same key.
            std::lock_guard g(h.memory_mu);
            std::map<std::string, std::string> memory;
            KWP_TRY(memory, h.store.load_memory());
            memory[a->key] = a->value;
            KWP_CHECK(h.store.save_memory(memory));
        }
        KWP_CHECK(complete_step(h, task, index, obj({{"remembered", a->key}})));
        return StepOutcome::Continue;
    }
    // The write step answers true when it halted the task, for a denial, a needed approval or a
    // failure. It has then recorded the state itself.
    bool halted = false;
    KWP_TRY(halted, execute_write_step(shared, h, agent, task, index, action, config));
    return halted ? StepOutcome::Stop : StepOutcome::Continue;
}

// Asks the model for a plan; true when the task went on to the step loop.
Result<bool> plan_task(const SharedState& shared, const AgentHandle& h, const model::AgentRecord& agent,
                       TaskRecord& task) {
    const GenericJson id(task.task_id);
    std::shared_ptr<const model::AgentKind> kind;
    KWP_TRY(kind, shared->kinds->create(agent.kind));
    GenericJson context;
    KWP_TRY(context, shared->chain->context_summary(agent.owner));
    std::map<std::string, std::string> memory;
    KWP_TRY(memory, h.store.load_memory());
    const llm::LlmRequest request = planner::build_request(kind->system_prompt(), task.instruction, context, memory);

    store::UsageCounters usage;
    KWP_TRY(usage, h.store.load_usage());
    // The budget is checked before the provider is resolved or called, so an agent over its budget
    // fails without spending anything more.
    if (auto b = shared->budget.check_before(usage); !b) {
        task.state = TaskState::Failed;
        task.error = b.error().to_string();
        KWP_CHECK(record(h, task, "task_failed", obj({{"task_id", id}, {"error", *task.error}})));
        return false;
    }
    // A provider that cannot be resolved pauses the task and does not fail it. No plan has been
    // stored, so a later run_task begins planning afresh.
    auto resolved = shared->llm_access->resolve(h.store.dir(), agent);
    if (!resolved) {
        task.state = TaskState::Paused;
        task.pause_reason = "llm_unavailable: " + resolved.error().to_string();
        KWP_CHECK(record(h, task, "task_paused", obj({{"task_id", id}, {"reason", "llm_unavailable"}})));
        return false;
    }
    // Unlike the resolve above, a refusal here ends the task as Failed, because access was found
    // but may not be used for this call.
    if (auto p = shared->llm_access->precheck(*resolved); !p) {
        task.state = TaskState::Failed;
        task.error = p.error().to_string();
        KWP_CHECK(record(h, task, "task_failed", obj({{"task_id", id}, {"error", *task.error}})));
        return false;
    }
    auto response = resolved->provider->complete(request);
    if (!response) {
        // Only unavailability is treated as temporary. Every other provider error fails the task.
        if (response.error().kind() == error::KwpErrorKind::LlmUnavailable) {
            task.state = TaskState::Paused;
            task.pause_reason = "llm_unavailable: " + response.error().detail();
            KWP_CHECK(record(h, task, "task_paused",
                             obj({{"task_id", id}, {"reason", "llm_unavailable"}, {"detail", response.error().detail()}})));
        } else {
            task.state = TaskState::Failed;
            task.error = response.error().to_string();
            KWP_CHECK(record(h, task, "task_failed", obj({{"task_id", id}, {"error", *task.error}})));
        }
        return false;
    }
    // Counted only for an answered call, from fresh counters so nothing else's update is lost.
    KWP_TRY(usage, h.store.charge_usage([&](store::UsageCounters& u) {
        u.llm_calls += 1;
        u.llm_tokens_in += response->tokens_in;
        u.llm_tokens_out += response->tokens_out;
        u.llm_cost_micros += response->cost_micros;
    }));
    // A second account, kept by the access layer for the resolved access, beside the agent's own
    // counters. Both are charged before the reply is parsed, so an answer whose plan is rejected
    // below still counts.
    KWP_CHECK(shared->llm_access->charge(*resolved, {response->tokens_in, response->tokens_out, response->cost_micros}));
    KWP_CHECK(h.store.audit("llm_response", obj({{"task_id", id},
                                                 {"provider", response->provider},
                                                 {"model", response->model},
                                                 {"access_mode", std::string(llm_access::as_str(resolved->mode))},
                                                 {"tokens_in", response->tokens_in},
                                                 {"tokens_out", response->tokens_out},
                                                 {"cost_micros", response->cost_micros}})));

    auto allowed = kind->allowed_actions();
    // The reply is read against the actions this kind of agent allows and against its owner. A
    // reply that fails here leaves task.plan unset and keeps only the error text.
    auto plan = planner::parse_plan(response->text, allowed, agent.owner);
    if (!plan) {
        task.state = TaskState::Failed;
        task.error = "plan rejected: " + plan.error().to_string();
        KWP_CHECK(record(h, task, "plan_rejected", obj({{"task_id", id}, {"error", plan.error().to_string()}})));
        return false;
    }
    // A refusal by the model is a well-formed answer, so it is told apart from a rejected plan:
    // the task becomes Denied, not Failed, and the plan is kept with it.
    if (plan->refusal) {
        task.state = TaskState::Denied;
        task.deny_reason = "instruction refused: " + *plan->refusal;
        task.plan = *plan;
        KWP_CHECK(record(h, task, "plan_refused", obj({{"task_id", id}, {"refusal", *plan->refusal}})));
        return false;
    }
    // The facts come from the instruction text itself, not from the model's reply, so the plan is
    // compared with something the model did not write. A returned value is the deviation found; an
    // empty one lets the plan through.
    if (auto deviation = intent::check_plan(intent::extract_facts(task.instruction), *plan)) {
        task.state = TaskState::Denied;
        task.deny_reason = *deviation;
        task.plan = *plan;
        KWP_CHECK(record(h, task, "plan_deviation_denied", obj({{"task_id", id}, {"reason", *deviation}})));
        return false;
    }
    // The step records, the cursor and the plan are set together before the first save. run_task
    // takes a stored plan as its sign to resume, so a plan saved without its records would make
    // at() throw on the first step.
    task.steps = build_step_records(plan->steps, agent.agent_id, task.task_id);
    task.next_step = 0;
    task.plan = *plan;
    task.state = TaskState::PolicyCheck;
    KWP_CHECK(record(h, task, "plan_created",
                     obj({{"task_id", id}, {"steps", uint64_t(plan->steps.size())}, {"rationale", plan->rationale}})));
    // A second save with no audit entry. The policy itself is asked per step in
    // execute_write_step, against the chain state of that moment.
    task.state = TaskState::Executing;
    KWP_CHECK(record(h, task, "", {}));
    return true;
}

}  // namespace

Result<void> run_task(const SharedState& shared, const SharedHandle& handle, std::string_view task_id) {
    const AgentHandle& h = *handle;
    // A copy taken once for the whole run. The loop below asks the handle for the live status,
    // because this copy does not follow later changes.
    const model::AgentRecord agent = h.copy_record();
    TaskRecord task;
    {
        // The block ends the lock before record is called, since save_task takes the same lock.
        // From here on the task is a private copy, and changes reach the store only through a
        // save.
        std::lock_guard g(h.tasks_mu);
        std::vector<TaskRecord> tasks;
        KWP_TRY(tasks, h.store.load_tasks());
        auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskRecord& t) { return t.task_id == task_id; });
        if (it == tasks.end()) return error::fail(KwpError::not_found("task " + std::string(task_id)));
        task = std::move(*it);
    }
    // The presence of a plan decides between planning and resuming. A task that comes back after a
    // pause or an approval keeps its step records and next_step, and the model is not asked again.
    if (!task.plan) {
        task.state = TaskState::Planning;
        KWP_CHECK(record(h, task, "task_started", obj({{"task_id", task.task_id}})));
        bool go_on = false;
        KWP_TRY(go_on, plan_task(shared, h, agent, task));
        // plan_task has already saved the reason it stopped, so this is a normal end of the run
        // and not an error.
        if (!go_on) return {};
    } else {
        task.state = TaskState::Executing;
        KWP_CHECK(record(h, task, "", {}));
    }

    const std::vector<PlannedAction> steps = task.plan->steps;
    // Each Continue path moves next_step on by one, and that is what ends the loop. With three
    // steps and a stored next_step of 1, a resumed run executes indexes 1 and 2.
    while (task.next_step < steps.size()) {
        // Configuration and status are read anew before each step, so a stop given during one step
        // takes effect before the next. The paused task keeps next_step and can resume at the same
        // place.
        const store::RuntimeConfig config = shared->config();
        const AgentStatus status = h.status();
        if (config.global_emergency_stop || status != AgentStatus::Running) {
            // When both conditions hold, the global stop is the reason given.
            const std::string reason(config.global_emergency_stop ? PAUSE_GLOBAL_STOP : PAUSE_AGENT_STOPPED);
            task.state = TaskState::Paused;
            task.pause_reason = reason;
            return record(h, task, "task_paused", obj({{"task_id", task.task_id}, {"reason", reason}}));
        }
        const uint64_t index = task.next_step;
        StepOutcome outcome;
        KWP_TRY(outcome, execute_step(shared, h, agent, task, index, steps[size_t(index)], config));
        if (outcome == StepOutcome::Stop) return {};
    }

    // If the chain summary below fails, the task stays stored as Verifying with next_step at the
    // end of the plan. Another run then skips the loop and repeats only this closing part.
    task.state = TaskState::Verifying;
    KWP_CHECK(record(h, task, "", {}));
    GenericJson summary;
    KWP_TRY(summary, shared->chain->context_summary(agent.owner));
    task.result = obj({{"height", member_or_null(summary, "height")},
                       {"state_root", member_or_null(summary, "state_root")},
                       {"owner_balance", member_or_null(summary, "owner_balance")},
                       {"grant", member_or_null(summary, "grant")}});
    task.state = TaskState::Done;
    return record(h, task, "task_done", obj({{"task_id", task.task_id}, {"height", member_or_null(*task.result, "height")}}));
}

// ---- value-moving steps ----

Result<bool> execute_write_step(const SharedState& shared, const AgentHandle& h, const model::AgentRecord& agent,
                                TaskRecord& task, uint64_t index, const PlannedAction& action,
                                const store::RuntimeConfig& config) {
    // This reference stays good for the whole function because task.steps is not resized here. The
    // record calls below save what is written through it.
    auto& step = task.steps.at(size_t(index));
    const GenericJson id(task.task_id);
    const std::string tag(model::action_tag(action));

    // A hash without a result means an earlier run signed this step and stopped before storing its
    // outcome. The chain is asked first; if that lookup fails, the function returns with the hash
    // still in place and signs nothing.
    if (!step.result && step.submitted_tx_hash) {
        std::optional<uint64_t> height;
        KWP_TRY(height, shared->chain->find_tx(*step.submitted_tx_hash));
        if (height) {
            // Landed before a crash: record it, never sign it again.
            step.result = obj({{"recovered_from_chain", true}, {"height", *height}, {"tx_hash", *step.submitted_tx_hash}});
            task.next_step = index + 1;
            KWP_CHECK(record(h, task, "", {}));
            return false;
        }
        // The chain does not know the transaction, so the old hash is dropped and the step goes
        // through policy and signing again with a current nonce.
        step.submitted_tx_hash.reset();
    }

    // An approval holds for one exact plan. The hash is taken again and compared with the approved
    // one; a missing plan also differs from a stored hash. A mismatch only withdraws the approval,
    // and the policy below then decides as if none had been given.
    if (task.approved) {
        std::optional<std::string> now_hash = task.plan ? std::optional<std::string>(model::plan_hash(*task.plan)) : std::nullopt;
        if (now_hash != task.approved_plan_hash) {
            task.approved = false;
            task.approved_plan_hash.reset();
            KWP_CHECK(record(h, task, "approval_invalidated",
                             obj({{"task_id", id}, {"step", index}, {"reason", "plan changed after approval"}})));
        }
    }

    // A deployment is prepared from its draft before the policy is asked: the facts it finds
    // are what the policy decides on, and its owner key signs the transaction.
    std::optional<agents::developer::DeployExecution> deploy;
    if (const auto* d = std::get_if<model::DeployContract>(&action)) {
        // A draft that cannot be prepared denies the task before the policy is asked, though it is
        // audited under the same event as a policy denial.
        auto prepared = agents::developer::prepare_deploy(*shared, h.store, agent.owner, d->draft_id);
        if (!prepared) {
            task.state = TaskState::Denied;
            task.deny_reason = prepared.error();
            KWP_CHECK(record(h, task, "policy_denied",
                             obj({{"task_id", id}, {"step", index}, {"action", tag}, {"reason", prepared.error()}})));
            return true;
        }
        deploy.emplace(std::move(*prepared));
    }

    std::optional<capability::GrantView> grant;
    // Chain state, capability and usage are loaded for each write step, because earlier steps of
    // the same plan may have changed them. If one cannot be read, the function returns before a
    // decision is made.
    KWP_TRY(grant, shared->chain->grant(agent.owner));
    uint64_t height = 0;
    KWP_TRY(height, shared->chain->height());
    kelvarin_core::json::Json contracts;
    KWP_TRY(contracts, shared->chain->contracts_snapshot());
    store::KwpCapability cap;
    KWP_TRY(cap, h.store.load_capability());
    store::UsageCounters usage;
    KWP_TRY(usage, h.store.load_usage());

    policy::PolicyContext ctx;
    ctx.instruction = intent::extract_facts(task.instruction);
    ctx.agent_address = agent.agent_id;
    ctx.capability = cap;
    // The context holds a pointer to the local snapshot, so contracts must live until evaluate has
    // returned.
    ctx.contracts = &contracts;
    ctx.grant = std::move(grant);
    ctx.height = int64_t(height);
    // This is the counter that a successful transfer raises further down, so two transfers of 10
    // in one plan are judged with 0 and then 10 if nothing was spent before.
    ctx.spent_today = usage.zuq_spent;
    // run_task tests the live status just before each step and does not get here unless the agent
    // is Running.
    ctx.agent_running = true;
    ctx.global_emergency_stop = config.global_emergency_stop;
    ctx.agent_emergency_stop = agent.status == AgentStatus::EmergencyStopped;
    ctx.approved = task.approved;
    if (deploy) ctx.deploy = deploy->facts;
    const auto decision = policy::PolicyEngine::for_mode(config.mode).evaluate(ctx, action);
    // The decision has two halting forms, Deny and RequireApproval. Anything else falls through to
    // signing.
    if (const auto* deny = std::get_if<policy::Deny>(&decision)) {
        task.state = TaskState::Denied;
        task.deny_reason = deny->reason;
        KWP_CHECK(record(h, task, "policy_denied",
                         obj({{"task_id", id}, {"step", index}, {"action", tag}, {"reason", deny->reason}})));
        return true;
    }
    // next_step is left alone, so after an approval the same step is evaluated again, this time
    // with ctx.approved set.
    if (std::holds_alternative<policy::RequireApproval>(decision)) {
        task.state = TaskState::AwaitingApproval;
        KWP_CHECK(record(h, task, "approval_required", obj({{"task_id", id}, {"step", index}, {"action", tag}})));
        return true;
    }

    // A revocation that has returned to its caller stops every submission after it: the flag is
    // read again under the lock the revocation saves it with, and that lock is held until the
    // transaction is on the chain (or refused), so the two cannot interleave.
    std::unique_lock revocation(store::file_lock(h.store.dir() / store::CAPABILITY_FILE));
    store::KwpCapability cap_now;
    KWP_TRY(cap_now, h.store.load_capability());
    if (cap_now.locally_revoked) {
        revocation.unlock();
        task.state = TaskState::Denied;
        task.deny_reason = std::string(policy::E_REVOKED);
        KWP_CHECK(record(h, task, "policy_denied",
                         obj({{"task_id", id}, {"step", index}, {"action", tag}, {"reason", *task.deny_reason}})));
        return true;
    }
    // The nonce is read and the transaction submitted under one lock per owner. Without it two
    // agents of the same owner could both read nonce 7 and sign with it. The capability lock is
    // taken first and this one second; code that needs both must keep that order or risk a
    // deadlock.
    std::unique_lock sender(shared->sender_lock(agent.owner));
    uint64_t nonce = 0;
    KWP_TRY(nonce, shared->chain->nonce(agent.owner));
    using kelvarin_core::json::Json;
    // The unlocked key lives only inside this block and is wiped when it ends.
    auto signed_tx = [&]() -> Result<Json> {
        std::string recipient, kind;
        int64_t amount = 0;
        Json payload = Json::object();
        // A call moves no amount of its own, so amount stays 0 and the payload carries the
        // function, arguments and gas limit. A transfer is the reverse: recipient and amount are
        // set and the payload stays an empty object.
        if (const auto* c = std::get_if<model::CallContract>(&action)) {
            Json args;
            KWP_TRY(args, convert::to_core(c->args));  // before anything is signed
            payload = convert::core_obj({{"function", Json(c->method)}, {"args", std::move(args)}, {"gas_limit", Json(c->gas_limit)}});
            recipient = c->contract;
            kind = "agent_call_contract";
        } else if (const auto* t = std::get_if<model::Transfer>(&action)) {
            recipient = t->recipient;
            amount = t->amount;
            kind = "agent_transfer";
        } else if (deploy) {
            // A deployment returns from here, signed with the owner key that came with the
            // prepared draft. The agent's keystore entry is not unlocked for it.
            payload = convert::core_obj({{"program", deploy->program}});
            return deploy->owner_key.sign_tx_v2(agent.owner, 0, int64_t(nonce), "deploy_contract", payload, std::nullopt, true);
        } else {
            return error::fail(KwpError::not_enabled("contract deployment is not available"));
        }
        // Calls and transfers are signed with the agent's own key, while the nonce is the owner's
        // and the owner is named in the transaction.
        auto signer = shared->keystore->unlock(agent.agent_id);
        if (!signer) return error::fail(signer.error());
        return signer->sign_tx_v2(recipient, amount, int64_t(nonce), kind, payload, agent.owner, false);
    }();
    if (!signed_tx) return error::fail(signed_tx.error());
    const Json& tx = *signed_tx;

    // The hash is stored before the transaction can reach the chain. If the process ends after
    // submit, the next run finds this hash and looks it up; stored any later, the same step could
    // be signed and sent twice.
    step.submitted_tx_hash = kelvarin_core::json::digest(tx);
    KWP_CHECK(record(h, task, "", {}));

    // A transaction that fails the simulation is never submitted. Returning here releases both
    // locks through their destructors.
    if (auto sim = shared->chain->simulate(tx); !sim) {
        const std::string text = sim.error().to_string();
        task.state = TaskState::Denied;
        task.deny_reason = "simulation failed: " + text;
        KWP_CHECK(record(h, task, "simulation_denied", obj({{"task_id", id}, {"step", index}, {"reason", text}})));
        return true;
    }
    auto outcome = shared->chain->submit(tx);
    // Both locks are released only once the chain has answered, whether it accepted or refused.
    // The bookkeeping below does not need them.
    sender.unlock();
    revocation.unlock();
    if (!outcome) {
        task.state = TaskState::Failed;
        task.error = outcome.error().to_string();
        KWP_CHECK(record(h, task, "step_failed", obj({{"task_id", id}, {"step", index}, {"error", *task.error}})));
        return true;
    }
    if (const auto* t = std::get_if<model::Transfer>(&action)) {
        // Only a transfer's amount counts as spent, and only after the chain accepted it, so a
        // refused transfer uses up none of the allowance.
        KWP_CHECK(h.store.charge_usage([&](store::UsageCounters& u) { u.zuq_spent += t->amount; }));
    }
    task.steps.at(size_t(index)).result =
        obj({{"height", outcome->height}, {"block_hash", outcome->block_hash}, {"tx_hash", outcome->tx_hash}});
    if (const auto* d = std::get_if<model::DeployContract>(&action); d && deploy) {
        // The address follows from the owner and the nonce, so it must be the very nonce the
        // transaction was signed with. If it cannot be derived, the contract is recorded as an
        // empty string.
        auto derived = kelvarin_core::tavro::derived_address(agent.owner, kelvarin_core::json::i128(nonce));
        const std::string contract = derived ? *derived : std::string();
        auto& result = *task.steps.at(size_t(index)).result;
        result.insert("contract", contract);
        result.insert("code_hash", deploy->code_hash);
        // The contract is already on the chain, so a failure to update the draft is audited but
        // does not fail the step. Failing it would halt a task whose transaction went through.
        auto marked = agents::developer::mark_deployed(h.store, d->draft_id, contract, int64_t(outcome->height), outcome->tx_hash);
        if (marked)
            (void)h.store.audit("contract_deployed", obj({{"task_id", id},
                                                          {"draft_id", d->draft_id},
                                                          {"contract", contract},
                                                          {"height", outcome->height},
                                                          {"code_hash", deploy->code_hash}}));
        else
            (void)h.store.audit("deploy_record_failed",
                                obj({{"task_id", id}, {"step", index}, {"error", marked.error().to_string()}}));
    }
    // The result set above and the new next_step are stored by the same save, so a stored task
    // shows this step either open with its hash or finished.
    task.next_step = index + 1;
    KWP_CHECK(record(h, task, "step_executed", obj({{"task_id", id},
                                                    {"step", index},
                                                    {"action", tag},
                                                    {"tx_hash", outcome->tx_hash},
                                                    {"height", outcome->height}})));
    return false;
}

}  // namespace kelvarin_kwp::runtime
