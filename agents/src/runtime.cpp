/*
 * Runs each agent on a worker thread of its own, keeps agent data in the store and offers the
 * operations that act on it. An operation typically saves its change under the agent's lock and
 * then sends a command through the agent's bounded channel; worker_loop receives it, and
 * process_queue runs waiting tasks one at a time. On opening, interrupted steps are checked
 * against the chain and tasks caught in progress are paused before the agent's worker starts. On
 * destruction the channels are closed first and the threads joined after.
 */
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_agents/commerce.hpp"
#include "kelvarin_agents/marketplace.hpp"

#include <algorithm>
#include "try.hpp"

namespace kelvarin_kwp::runtime {

using model::AgentStatus;
using model::TaskRecord;
using model::TaskState;

// Members are appended in the order given and are not checked for duplicate names.
GenericJson obj(std::initializer_list<std::pair<std::string, GenericJson>> members) {
    GenericJson o = GenericJson::object();
    for (const auto& [k, v] : members) o.as_object_mut()->emplace_back(k, v);
    return o;
}

// ---- command channel ----

bool CommandChannel::send(AgentCmd cmd) {
    std::unique_lock g(mu_);
    // A full queue makes the sender wait, which keeps a fast caller from piling up commands.
    // Closing the channel also ends the wait, and the command is then dropped and false returned.
    not_full_.wait(g, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(cmd));
    not_empty_.notify_one();
    return true;
}

// Commands queued before close are still handed out. Only an empty, closed queue gives nothing,
// and that ends worker_loop.
std::optional<AgentCmd> CommandChannel::recv() {
    std::unique_lock g(mu_);
    not_empty_.wait(g, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    AgentCmd c = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return c;
}

void CommandChannel::close() {
    std::lock_guard g(mu_);
    // Set under the lock, so a thread that has just tested the flag and is about to sleep cannot
    // miss the wake-up. All waiters are woken because several senders may be blocked at once.
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
}

Result<void> Shared::update_config(const std::function<void(store::RuntimeConfig&)>& change) {
    // Held through the save as well, so that two changes reach the disk in the order they were
    // made.
    std::unique_lock g(config_mu);
    change(config_);
    return store->save_config(config_);
}

// ---- worker ----

namespace {

// Paused and AwaitingApproval do not count as finished, since a task can still go on from either.
bool finished(TaskState s) { return s == TaskState::Done || s == TaskState::Denied || s == TaskState::Failed; }

// Loads the agent's tasks, lets `change` edit the one with `task_id` and saves all of them when
// it reports a change. Nothing when the task is missing or unchanged.
Result<std::optional<TaskRecord>> edit_task(const AgentHandle& h, std::string_view task_id,
                                            const std::function<bool(TaskRecord&)>& change) {
    // One lock covers the load, the edit and the save. Otherwise a task that submit_task adds in
    // between would be overwritten.
    std::lock_guard g(h.tasks_mu);
    std::vector<TaskRecord> tasks;
    KWP_TRY(tasks, h.store.load_tasks());
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskRecord& t) { return t.task_id == task_id; });
    // When `change` returns false its edits go away with this local list, so a callback has to
    // return true for anything it wants kept.
    if (it == tasks.end() || !change(*it)) return std::optional<TaskRecord>();
    KWP_CHECK(h.store.save_tasks(tasks));
    return std::optional<TaskRecord>(*it);
}

// Records the owner's approval of a task waiting for it; false when there is no such task.
bool record_approval(const SharedHandle& h, const std::string& task_id) {
    std::optional<std::string> hash;
    auto edited = edit_task(*h, task_id, [&](TaskRecord& t) {
        // Makes a repeated approval harmless: the second one finds the task in another state and
        // changes nothing.
        if (t.state != TaskState::AwaitingApproval) return false;
        // The hash is taken from the plan as it stands at this moment, which ties the approval to
        // that plan and not to a later one.
        hash = t.plan ? std::optional<std::string>(model::plan_hash(*t.plan)) : std::nullopt;
        t.approved = true;
        t.approved_plan_hash = hash;
        // process_queue picks up an Executing task that has a plan, so this state is what gets the
        // approved task run.
        t.state = TaskState::Executing;
        t.updated_at = model::now_unix();
        return true;
    });
    // A task that was not waiting, an unknown id and a failed load or save all end here as false.
    if (!edited || !*edited) return false;
    (void)h->store.audit("task_approved", obj({{"task_id", task_id}, {"plan_hash", hash ? GenericJson(*hash) : GenericJson()}}));
    return true;
}

void handle_approve(const SharedState& shared, const SharedHandle& h, const std::string& task_id) {
    if (record_approval(h, task_id)) process_queue(shared, h);
}

// Runs on the worker thread. Only a Paused task is changed: it goes back to Pending with its
// reason cleared, and process_queue then finds it.
void handle_resume(const SharedState& shared, const SharedHandle& h, const std::string& task_id) {
    auto edited = edit_task(*h, task_id, [&](TaskRecord& t) {
        if (t.state != TaskState::Paused) return false;
        t.state = TaskState::Pending;
        t.pause_reason.reset();
        t.updated_at = model::now_unix();
        return true;
    });
    if (!edited || !*edited) return;
    (void)h->store.audit("task_resumed", obj({{"task_id", task_id}}));
    process_queue(shared, h);
}

}  // namespace

// Runs tasks one after another until none is left to run, the agent stops running or a task fails.
// The list is loaded again each time, because a run or another thread may have changed it.
void process_queue(const SharedState& shared, const SharedHandle& h) {
    for (;;) {
        // Tested before each task, so a status change takes effect between two tasks and not in
        // the middle of one.
        if (h->status() != AgentStatus::Running) return;
        std::vector<TaskRecord> tasks;
        {
            // The lock covers only the load. It must be free again before edit_task below, which
            // takes the same one.
            std::lock_guard g(h->tasks_mu);
            auto loaded = h->store.load_tasks();
            if (!loaded) return;
            tasks = std::move(*loaded);
        }
        // The first match in stored order wins, so older tasks come first. An Executing task
        // without a plan is passed over.
        auto it = std::find_if(tasks.begin(), tasks.end(), [](const TaskRecord& t) {
            return t.state == TaskState::Pending || (t.state == TaskState::Executing && t.plan);
        });
        if (it == tasks.end()) return;
        const std::string task_id = it->task_id;
        auto run = run_task(shared, h, task_id);
        // The loop goes straight back to the search, so a successful run_task must leave the task
        // in a state that the search skips, or the same task would be picked again.
        if (run) continue;
        const std::string text = run.error().to_string();
        (void)edit_task(*h, task_id, [&](TaskRecord& t) {
            // The run may have finished the task before the error came up, and a finished result
            // must not turn into a pause.
            if (finished(t.state)) return false;
            t.state = TaskState::Paused;
            t.pause_reason = std::string(RUNTIME_ERROR_PREFIX) + text;
            t.updated_at = model::now_unix();
            return true;
        });
        (void)h->store.audit("task_paused", obj({{"task_id", task_id}, {"error", text}}));
        // Other waiting tasks stay where they are until the next command arrives.
        return;
    }
}

// Takes both pointers by value, so the shared state and the handle stay alive for as long as the
// thread runs. Commands of one handle are carried out one by one, which keeps its tasks from
// overlapping.
void worker_loop(SharedState shared, SharedHandle handle) {
    while (auto cmd = handle->tx->recv()) {
        switch (cmd->kind) {
            case AgentCmdKind::Wake: process_queue(shared, handle); break;
            case AgentCmdKind::Approve: handle_approve(shared, handle, cmd->task_id); break;
            case AgentCmdKind::Resume: handle_resume(shared, handle, cmd->task_id); break;
        }
    }
}

// ---- open and recovery ----

Result<std::shared_ptr<Runtime>> Runtime::open_with_providers(const fs::path& data_dir, std::string_view passphrase,
                                                              std::shared_ptr<chain::ChainClient> chain,
                                                              std::shared_ptr<llm::ProviderRegistry> providers,
                                                              llm::LlmBudget budget) {
    auto rs = store::RuntimeStore::open(data_dir);
    if (!rs) return error::fail(rs.error());
    auto shared = std::make_shared<Shared>();
    shared->store = std::make_shared<store::RuntimeStore>(std::move(*rs));
    KWP_TRY(shared->config_, shared->store->config());
    shared->llm_access = std::make_shared<llm_access::LlmAccessManager>(shared->store->root(), passphrase, providers);
    auto ks = keystore::Keystore::open(shared->store->keys_dir(), passphrase);
    if (!ks) return error::fail(ks.error());
    shared->keystore = std::make_shared<keystore::Keystore>(std::move(*ks));
    // A saved provider this daemon cannot offer leaves the registry on its default.
    if (shared->config_.llm_provider != llm::PROVIDER_MOCK) (void)providers->switch_to(shared->config_.llm_provider);
    shared->kinds = std::make_shared<model::AgentKindRegistry>(model::AgentKindRegistry::make());
    shared->chain = std::move(chain);
    // Moved only at this point because the model-access manager and the provider switch above
    // still use the local pointer. After the move it is empty.
    shared->providers = std::move(providers);
    shared->budget = budget;
    // Both engines receive the shared state, so they are created once its store, keys, chain and
    // providers are in place.
    auto commerce = commerce::CommerceEngine::create(shared);
    if (!commerce) return error::fail(commerce.error());
    auto market = marketplace::Marketplace::create(shared, *commerce);
    if (!market) return error::fail(market.error());

    // From here the object owns the worker threads. If a later step fails, its destructor closes
    // the channels and joins the workers already started.
    std::shared_ptr<Runtime> rt(new Runtime(shared));
    rt->commerce_ = *commerce;
    rt->marketplace_ = *market;
    std::vector<std::string> ids;
    KWP_TRY(ids, shared->store->list_agent_ids());
    // One agent that cannot be restored makes the whole opening fail.
    for (const auto& id : ids) KWP_CHECK(rt->restore_agent(id));
    KWP_CHECK((*commerce)->reconcile());
    return rt;
}

Result<void> Runtime::restore_agent(const std::string& agent_id) {
    auto st = shared_->store->agent_store(agent_id);
    if (!st) return error::fail(st.error());
    std::optional<model::AgentRecord> record;
    KWP_TRY(record, st->load_agent());
    // An id without a saved record is skipped and does not count as an error.
    if (!record) return {};
    std::vector<TaskRecord> tasks;
    KWP_TRY(tasks, st->load_tasks());
    // A torn last audit line would refuse every append of this agent.
    KWP_CHECK(st->repair_audit_tail());
    bool changed = false;
    int64_t recovered_spend = 0;
    for (auto& t : tasks) {
        for (size_t i = 0; i < t.steps.size(); ++i) {
            auto& step = t.steps[i];
            // A transaction hash without a result marks a step that was cut off between sending
            // and recording. Every other step is left alone.
            if (!step.submitted_tx_hash || step.result) continue;
            std::optional<uint64_t> height;
            // A failed lookup ends the restore, because guessing here could repeat a payment or
            // lose one.
            KWP_TRY(height, shared_->chain->find_tx(*step.submitted_tx_hash));
            if (height) {
                step.result = obj({{"recovered_from_chain", true}, {"height", *height}, {"tx_hash", *step.submitted_tx_hash}});
                // Moves on to the step after the recovered one: if step 2 was found and next_step
                // is 2, it becomes 3. A value already further along is not moved back.
                if (t.next_step <= i) t.next_step = i + 1;
                // The run stopped before it charged the daily spend; the chain says it was paid.
                if (const auto* tr = std::get_if<model::Transfer>(&step.action)) recovered_spend += tr->amount;
            } else {
                // The chain does not know the transaction, so the step is treated as not sent, and
                // a later start will not look it up again.
                step.submitted_tx_hash.reset();
            }
            changed = true;
        }
        // Tasks caught in the middle of work wait for an explicit resume. Pending and
        // AwaitingApproval tasks keep their state, and an approval already stored on a task is not
        // touched.
        if (t.state == TaskState::Planning || t.state == TaskState::PolicyCheck || t.state == TaskState::Simulating ||
            t.state == TaskState::Executing || t.state == TaskState::Verifying) {
            t.state = TaskState::Paused;
            t.pause_reason = std::string(PAUSE_RESTART);
            t.updated_at = model::now_unix();
            changed = true;
        }
    }
    // Charged before the tasks are saved. Once saved, the steps have results, and a later start
    // would no longer count their amounts.
    if (recovered_spend != 0)
        KWP_CHECK(st->charge_usage([&](store::UsageCounters& u) { u.zuq_spent += recovered_spend; }));
    if (changed) {
        KWP_CHECK(st->save_tasks(tasks));
        KWP_CHECK(st->audit("runtime_recovered", GenericJson::object()));
    }
    // Started only after the saves, so the worker reads the recovered tasks and not the old ones.
    auto h = start_worker(std::move(*record), std::move(*st));
    // An agent that is not running gets no Wake; set_status sends one when it is set to Running.
    if (h->status() == AgentStatus::Running) h->tx->send({AgentCmdKind::Wake, {}});
    return {};
}

// Registers a handle and starts its thread. If the id already has one, the new handle takes its
// place under the lock, and the old channel is closed so that its worker works off what is queued
// and ends.
SharedHandle Runtime::start_worker(model::AgentRecord record, store::AgentStore st) {
    // Read before st is moved into the handle.
    const std::string key = st.agent_id();
    auto h = std::make_shared<AgentHandle>(std::move(record), std::move(st),
                                           std::make_shared<CommandChannel>(CHANNEL_CAPACITY));
    SharedHandle old;
    {
        std::unique_lock g(agents_mu_);
        auto& slot = agents_[key];
        old = std::move(slot);
        slot = h;
    }
    if (old) old->tx->close();
    std::lock_guard g(threads_mu_);
    // The thread object stays in the list until the destructor joins it, also for a handle that
    // has since been replaced.
    threads_.emplace_back(worker_loop, shared_, h);
    return h;
}

// All channels are closed before the first join, because a worker blocked in recv would otherwise
// never return. A worker still works through the commands already queued, so the join can take as
// long as they do.
Runtime::~Runtime() {
    {
        std::shared_lock g(agents_mu_);
        for (auto& [id, h] : agents_) h->tx->close();
    }
    std::lock_guard g(threads_mu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// Does not save the record. restore_agent skips an id that has none on disk, so the record must be
// stored separately for the agent to come back after a restart.
Result<SharedHandle> Runtime::register_agent(const model::AgentRecord& record) {
    auto st = shared_->store->agent_store(record.agent_id);
    if (!st) return error::fail(st.error());
    auto h = start_worker(record, std::move(*st));
    if (h->status() == AgentStatus::Running) h->tx->send({AgentCmdKind::Wake, {}});
    return h;
}

// ---- operations ----

Result<SharedHandle> Runtime::handle(std::string_view agent_id) const {
    // The returned pointer keeps the handle valid after the lock is released, even if start_worker
    // replaces it in the meantime.
    std::shared_lock g(agents_mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return error::fail(KwpError::not_found("agent " + std::string(agent_id)));
    return it->second;
}

std::vector<model::AgentRecord> Runtime::list_agents() const {
    std::vector<model::AgentRecord> out;
    {
        std::shared_lock g(agents_mu_);
        for (const auto& [id, h] : agents_) out.push_back(h->copy_record());
    }
    // Sorted after the lock is released, as the copies no longer depend on the map.
    std::stable_sort(out.begin(), out.end(),
                     [](const model::AgentRecord& a, const model::AgentRecord& b) { return a.agent_id < b.agent_id; });
    return out;
}

Result<model::AgentRecord> Runtime::get_agent(std::string_view agent_id) const {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    return h->copy_record();
}

Result<std::vector<TaskRecord>> Runtime::list_tasks(std::string_view agent_id) const {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    // Keeps this read from falling into the middle of a save by another thread that holds the same
    // lock.
    std::lock_guard g(h->tasks_mu);
    return h->store.load_tasks();
}

Result<TaskRecord> Runtime::get_task(std::string_view agent_id, std::string_view task_id) const {
    std::vector<TaskRecord> tasks;
    KWP_TRY(tasks, list_tasks(agent_id));
    for (auto& t : tasks)
        if (t.task_id == task_id) return std::move(t);
    return error::fail(KwpError::not_found("task " + std::string(task_id)));
}

// Stores a new task and wakes the worker. The search for the key and the append share one lock, so
// two calls with the same key at the same moment still make one task.
Result<TaskRecord> Runtime::submit_task(std::string_view agent_id, std::string_view instruction,
                                        std::optional<std::string> key) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    TaskRecord task;
    {
        std::lock_guard g(h->tasks_mu);
        std::vector<TaskRecord> tasks;
        KWP_TRY(tasks, h->store.load_tasks());
        // A known key returns the earlier task in its current state, even if the instruction is
        // different this time. Nothing is saved, logged or woken in that case.
        if (key)
            for (const auto& t : tasks)
                if (t.client_idempotency_key && *t.client_idempotency_key == *key) return t;
        task.task_id = model::make_id("task", std::string(agent_id) + ":" + std::string(instruction));
        task.agent_id = std::string(agent_id);
        task.instruction = std::string(instruction);
        task.client_idempotency_key = std::move(key);
        task.created_at = model::now_unix();
        task.updated_at = model::now_unix();
        // Added at the end, so process_queue reaches it after the tasks already waiting.
        tasks.push_back(task);
        KWP_CHECK(h->store.save_tasks(tasks));
    }
    KWP_CHECK(h->store.audit("task_submitted", obj({{"task_id", task.task_id}})));
    // Sent only after the save, because the command carries no task and the worker finds it in the
    // store.
    h->tx->send({AgentCmdKind::Wake, {}});
    return task;
}

Result<model::AgentRecord> Runtime::set_status(std::string_view agent_id, AgentStatus status, std::string_view event) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    {
        // Covers both the change in memory and the save, so the two cannot end up in a different
        // order when two calls meet.
        std::unique_lock g(h->record_mu);
        h->record.status = status;
        KWP_CHECK(h->store.save_agent(h->record));
    }
    KWP_CHECK(h->store.audit(event, obj({{"status", std::string(model::display_name(status))}})));
    // No command is needed for the other states: process_queue reads the status itself before each
    // task.
    if (status == AgentStatus::Running) h->tx->send({AgentCmdKind::Wake, {}});
    return h->copy_record();
}

std::optional<std::vector<std::string>> Runtime::allowed_actions_for(std::string_view kind) const {
    auto k = shared_->kinds->create(kind);
    // An unknown kind gives no value, which a caller can tell apart from a kind that allows
    // nothing.
    if (!k) return std::nullopt;
    std::vector<std::string> out;
    for (auto a : (*k)->allowed_actions()) out.emplace_back(a);
    return out;
}

// Success does not mean that a task was approved. If record_approval returns false, only the Wake
// is skipped, so a caller who needs to know should read the task.
Result<void> Runtime::approve(std::string_view agent_id, std::string_view task_id) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    // The approval is on disk before the caller hears of it, so a crash right after the answer
    // cannot lose it; the worker then only needs waking.
    if (record_approval(h, std::string(task_id))) h->tx->send({AgentCmdKind::Wake, {}});
    return {};
}

Result<void> Runtime::resume_task(std::string_view agent_id, std::string_view task_id) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    // Unlike approve, this only queues the request and the worker changes the state later. A
    // caller that reads the task at once may still see Paused. The call waits while the channel is
    // full.
    h->tx->send({AgentCmdKind::Resume, std::string(task_id)});
    return {};
}

// Reads the record, tasks, usage and chain one after another without a common lock, so the figures
// can come from slightly different moments.
Result<GenericJson> Runtime::agent_summary(std::string_view agent_id) const {
    model::AgentRecord r;
    KWP_TRY(r, get_agent(agent_id));
    std::vector<TaskRecord> tasks;
    KWP_TRY(tasks, list_tasks(agent_id));
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    store::UsageCounters usage;
    KWP_TRY(usage, h->store.load_usage());
    // A balance that cannot be read is shown as 0, and the height below is treated the same way.
    // The summary therefore still works when the chain does not answer, but 0 does not prove an
    // empty account.
    auto bal = [&](std::string_view a) -> int64_t {
        auto b = shared_->chain->balance(a);
        return b ? *b : 0;
    };
    auto height = shared_->chain->height();
    uint64_t done = 0, active = 0;
    for (const auto& t : tasks) {
        if (t.state == TaskState::Done) ++done;
        // Active includes paused tasks and those waiting for approval. One Done, one Failed and
        // one Paused task give total 3, done 1 and active 1.
        if (!finished(t.state)) ++active;
    }
    return obj({{"agent_id", r.agent_id},
                {"owner", r.owner},
                {"kind", r.kind},
                {"label", r.label},
                {"algorithm", r.algorithm},
                {"status", std::string(model::display_name(r.status))},
                {"owner_balance", bal(r.owner)},
                {"agent_balance", bal(r.agent_id)},
                {"chain_height", height ? *height : uint64_t(0)},
                {"tasks", obj({{"total", uint64_t(tasks.size())}, {"done", done}, {"active", active}})},
                {"usage_today", store::to_json(usage)}});
}

// Polls the stored task every 25 ms until it is finished or needs the owner. Running out of time
// is not an error: the task comes back in its current state, so the caller has to look at it.
Result<TaskRecord> Runtime::wait_task(std::string_view agent_id, std::string_view task_id,
                                     std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        TaskRecord t;
        KWP_TRY(t, get_task(agent_id, task_id));
        if (finished(t.state) || t.state == TaskState::Paused || t.state == TaskState::AwaitingApproval) return t;
        // Tested after the read, so even a wait of zero returns the task once.
        if (std::chrono::steady_clock::now() > deadline) return t;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

Result<void> Runtime::record_memory(std::string_view agent_id, std::string_view key, std::string_view value) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    {
        // Held from the load to the save, so two keys recorded at the same moment are both kept.
        // An existing key is overwritten.
        std::lock_guard g(h->memory_mu);
        std::map<std::string, std::string> memory;
        KWP_TRY(memory, h->store.load_memory());
        memory[std::string(key)] = std::string(value);
        KWP_CHECK(h->store.save_memory(memory));
    }
    // The audit entry names the key but not the value.
    KWP_CHECK(h->store.audit("memory_recorded", obj({{"key", std::string(key)}})));
    return {};
}

// ---- local limits ----

Result<store::KwpCapability> Runtime::change_capability(
    std::string_view agent_id, const std::function<GenericJson(store::KwpCapability&)>& change) {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    store::KwpCapability saved;
    GenericJson details;
    {
        // A daily-cap change and a revocation arriving together each keep the other's field.
        std::lock_guard g(store::file_lock(h->store.dir() / store::CAPABILITY_FILE));
        KWP_TRY(saved, h->store.load_capability());
        // Runs while the file lock is held, so the callback should be short and must not call
        // change_capability again. What it returns becomes the audit entry, written once the save
        // has worked.
        details = change(saved);
        KWP_CHECK(h->store.save_capability(saved));
    }
    KWP_CHECK(h->store.audit("capability_updated", std::move(details)));
    return saved;
}

// An empty cap removes the limit: authorize_transfer then skips the daily check, and the audit
// entry shows null.
Result<store::KwpCapability> Runtime::set_daily_cap(std::string_view agent_id, std::optional<int64_t> cap) {
    return change_capability(agent_id, [&](store::KwpCapability& c) {
        c.daily_spend_cap = cap;
        return obj({{"daily_spend_cap", cap ? GenericJson(*cap) : GenericJson(nullptr)}});
    });
}

// While this is set, the policy refuses transfers, contract calls and deploys, but reads still
// pass. Passing false lifts it again.
Result<store::KwpCapability> Runtime::set_local_revocation(std::string_view agent_id, bool revoked) {
    return change_capability(agent_id, [&](store::KwpCapability& c) {
        c.locally_revoked = revoked;
        return obj({{"locally_revoked", revoked}});
    });
}

// ---- commerce and marketplace ----

Result<commerce::CommerceTask> Runtime::commerce_offer(std::string requester, std::string provider, std::string title,
                                                       std::string spec, std::string deliverable, int64_t reward_zuq,
                                                       uint64_t deadline_unix) {
    // The fields are filled by position and the first five are all strings, so two swapped
    // arguments would still compile.
    return commerce_->offer(commerce::CommerceTerms{std::move(requester), std::move(provider), std::move(title),
                                                    std::move(spec), std::move(deliverable), reward_zuq,
                                                    deadline_unix});
}

Result<commerce::CommerceTask> Runtime::commerce_submit_work(std::string_view commerce_id, std::string_view agent,
                                                             std::string_view artifact, GenericJson evidence) {
    return commerce_->submit_work(commerce_id, agent, artifact, std::move(evidence));
}

Result<marketplace::ServiceListing> Runtime::marketplace_publish(std::string_view agent_id,
                                                                 const marketplace::ListingInput& input) {
    return marketplace_->publish(agent_id, input);
}

Result<commerce::CommerceTask> Runtime::marketplace_order(std::string_view listing_id, std::string_view requester,
                                                          std::string_view spec, uint64_t deadline_unix) {
    return marketplace_->order(listing_id, requester, spec, deadline_unix);
}

Result<std::optional<marketplace::ServiceListing>> Runtime::marketplace_remove(std::string_view listing_id,
                                                                              std::string_view agent_id,
                                                                              bool delete_it) {
    return marketplace_->remove(listing_id, agent_id, delete_it);
}

// ---- model-access settings and usage report ----

Result<llm_access::AgentLlmConfig> Runtime::agent_llm_config(std::string_view agent_id) const {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    return shared_->llm_access->agent_config(h->store.dir());
}

Result<llm_access::AgentLlmConfig> Runtime::set_agent_llm_config(std::string_view agent_id, std::string_view mode,
                                                                 std::optional<std::string> provider,
                                                                 std::optional<std::string> model) {
    llm_access::AccessMode m;
    // Parsed before anything else, so an unknown mode changes nothing.
    KWP_TRY(m, llm_access::parse_access_mode(mode));
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    llm_access::AgentLlmConfig c{m, std::move(provider), std::move(model)};
    KWP_CHECK(shared_->llm_access->save_agent_config(h->store.dir(), c));
    auto opt = [](const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(); };
    KWP_CHECK(h->store.audit("llm_config_updated",
                             obj({{"mode", std::string(llm_access::as_str(m))}, {"provider", opt(c.provider)}, {"model", opt(c.model)}})));
    return c;
}

// Brings together three sources: the agent's own counters for today, the operator ledger and the
// commerce tasks. API usage and rewards stay in separate blocks because they measure different
// things and must not be added up.
Result<GenericJson> Runtime::usage_report(std::string_view agent_id) const {
    SharedHandle h;
    KWP_TRY(h, handle(agent_id));
    const model::AgentRecord r = h->copy_record();
    store::UsageCounters today, ledger;
    KWP_TRY(today, h->store.load_usage());
    llm_access::AgentLlmConfig c;
    KWP_TRY(c, shared_->llm_access->agent_config(h->store.dir()));
    // Looked up by the owner and not by the agent, so it is not a figure for this agent alone.
    KWP_TRY(ledger, shared_->llm_access->operator_usage(r.owner));
    auto commerce = store::CommerceStore::open(shared_->store->root());
    if (!commerce) return error::fail(commerce.error());
    std::vector<GenericJson> tasks;
    KWP_TRY(tasks, commerce->load_tasks());
    uint64_t req = 0, req_settled = 0, prov = 0, prov_settled = 0;
    int64_t paid = 0, earned = 0;
    for (const auto& t : tasks) {
        const GenericJson* terms = t.get("terms");
        // A missing or non-string field reads as empty text, so a task without a requester matches
        // no real agent id and does not fail the report.
        auto text = [&](const GenericJson* o, std::string_view k) -> std::string {
            const GenericJson* v = o ? o->get(k) : nullptr;
            return v && v->is_string() ? *v->as_string() : std::string();
        };
        int64_t reward = 0;
        if (const GenericJson* rz = terms ? terms->get("reward_zuq") : nullptr) {
            // The number may be held as signed or unsigned, so both are tried. Anything else
            // leaves the reward at 0.
            if (const auto* i = std::get_if<int64_t>(&rz->variant())) reward = *i;
            else if (auto u = rz->as_u64()) reward = int64_t(*u);
        }
        const bool settled = text(&t, "state") == "settled";
        // Every matching task is counted, but only settled ones add to the amounts. A requester
        // with a settled task of 50 and an open one of 30 gets tasks 2, settled 1 and paid 50. An
        // agent on both sides of a task appears in both blocks.
        if (text(terms, "requester") == agent_id) {
            ++req;
            if (settled) ++req_settled, paid += reward;
        }
        if (text(terms, "provider") == agent_id) {
            ++prov;
            if (settled) ++prov_settled, earned += reward;
        }
    }
    auto opt = [](const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(); };
    return obj(
        {{"agent_id", std::string(agent_id)},
         {"owner", r.owner},
         {"llm_usage",
          obj({{"access_mode", std::string(llm_access::as_str(c.mode))},
               {"provider", opt(c.provider)},
               {"model", opt(c.model)},
               {"today", store::to_json(today)},
               {"operator_ledger_today", store::to_json(ledger)},
               {"note",
                "API usage (calls/tokens/estimated USD cost). The zuq_spent counter inside 'today' is the Phase 1 "
                "daily-spend-cap accounting (it includes escrow funding locks); marketplace rewards are accounted in the "
                "zuq_commerce block below, not here."}})},
         {"zuq_commerce",
          obj({{"as_requester", obj({{"tasks", req}, {"settled", req_settled}, {"rewards_paid_zuq", paid}})},
               {"as_provider", obj({{"tasks", prov}, {"settled", prov_settled}, {"rewards_earned_zuq", earned}})},
               {"note",
                "ZAVELO service rewards settled through Phase 4 escrow. Separate ledger from API usage; amounts are "
                "testnet ZUQ."}})}});
}

}  // namespace kelvarin_kwp::runtime
