// The commerce engine: tasks loaded with their terms checked, moved between states with their
// history, audited on both parties, and money moved only past the gates and through the rail.
#include <algorithm>

#include "kelvarin_agents/a2a.hpp"
#include "kelvarin_agents/commerce.hpp"

namespace kelvarin_kwp::commerce {

namespace {

using runtime::obj;
using AK = model::AgentMessageKind;

GenericJson opt_text(const std::optional<std::string>& s) { return s ? GenericJson(*s) : GenericJson(nullptr); }

// Levels of arrays and objects in a value; a scalar has none.
size_t nesting(const GenericJson& v) {
    size_t inner = 0;
    if (const auto* a = v.as_array()) {
        for (const auto& e : *a) inner = std::max(inner, nesting(e));
        return inner + 1;
    }
    if (const auto* m = v.as_object()) {
        for (const auto& [k, e] : *m) inner = std::max(inner, nesting(e));
        return inner + 1;
    }
    return 0;
}

// Evidence sits at the fourth level of commerce/tasks.json, whose reader stops at 127 levels.
constexpr size_t MAX_EVIDENCE_NESTING = 124;

// One entry that cannot be decoded fails the whole list. A shortened list would be dangerous,
// because reconcile writes the decoded list back and the skipped task would be lost.
Result<std::vector<CommerceTask>> decode_tasks(const std::vector<GenericJson>& list) {
    std::vector<CommerceTask> out;
    out.reserve(list.size());
    for (const auto& v : list) {
        auto t = task_from(v);
        if (!t) return error::fail(KwpError::from_json(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

}  // namespace

// The commerce store is opened on the same root as the shared agent store, so tasks, escrows and
// agent records live side by side. No payment rail is built here; that waits for the first call of
// rail().
Result<std::shared_ptr<CommerceEngine>> CommerceEngine::create(runtime::SharedState shared) {
    auto st = store::CommerceStore::open(shared->store->root());
    if (!st) return error::fail(st.error());
    return std::shared_ptr<CommerceEngine>(new CommerceEngine(std::move(shared), std::move(*st)));
}

// Builds the payment rail on first use and hands out the same one afterwards. It has its own lock
// because reconcile calls it before taking commerce_mu_, while accept and others call it with that
// lock held. The order is therefore commerce_mu_ first and rail_mu_ second; taking them the other
// way round could deadlock.
Result<std::shared_ptr<TestnetPaymentRail>> CommerceEngine::rail() {
    std::lock_guard g(rail_mu_);
    if (rail_) return rail_;
    auto custodian = store_.load_custodian();
    if (!custodian) return error::fail(custodian.error());
    std::string address;
    if (*custodian) {
        address = **custodian;
    } else {
        auto key = shared_->keystore->create_key("ML-DSA-65");
        if (!key) return error::fail(key.error());
        // The custodian's address is stored before the rail exists, so no escrow can be paid to an
        // address that a later start would not know. If the save fails, rail_ stays empty and the
        // next call starts again.
        if (auto s = store_.save_custodian(key->address); !s) return error::fail(s.error());
        address = key->address;
    }
    rail_ = std::make_shared<TestnetPaymentRail>(shared_->chain, shared_->keystore, address, store_);
    return rail_;
}

Result<std::vector<CommerceTask>> CommerceEngine::load_tasks() const {
    auto raw = store_.load_tasks();
    if (!raw) return error::fail(raw.error());
    return decode_tasks(*raw);
}

// Finds a task by id and hashes its stored terms again, comparing the result with the terms_hash
// fixed at the offer. The methods that move a task on start here, so a task whose terms were
// altered on disk can no longer be accepted, settled or refunded through them.
Result<CommerceTask> CommerceEngine::load_task_checked(std::string_view commerce_id) const {
    auto tasks = load_tasks();
    if (!tasks) return error::fail(tasks.error());
    for (auto& t : *tasks) {
        if (t.commerce_id != commerce_id) continue;
        if (terms_hash(t.terms) == t.terms_hash) return std::move(t);
        // The mismatch is audited for both parties named in the stored terms before the call is
        // refused, and the task itself is left as it was.
        audit_both(t, "commerce_terms_tamper_detected", obj({{"commerce_id", std::string(commerce_id)}}));
        return error::fail(KwpError::denied("commerce: stored terms for " + std::string(commerce_id) +
                                            " do not match its terms_hash; task frozen (terms cannot be changed "
                                            "without a new agreement)"));
    }
    return error::fail(KwpError::not_found("commerce task " + std::string(commerce_id)));
}

// Reads the whole task list, replaces the entry with the same commerce_id or appends a new one,
// and writes the list back. Callers must hold commerce_mu_ from loading the task until this
// returns; otherwise two writers could each start from the same list and one change would be lost.
Result<void> CommerceEngine::save_task(const CommerceTask& task) const {
    auto raw = store_.load_tasks();
    if (!raw) return error::fail(raw.error());
    bool replaced = false;
    for (auto& v : *raw) {
        auto t = task_from(v);
        // An unreadable entry met before the match stops the save, so the file is not rewritten in
        // that case.
        if (!t) return error::fail(KwpError::from_json(t.error()));
        if (t->commerce_id == task.commerce_id) {
            v = to_json(task);
            replaced = true;
            break;
        }
    }
    if (!replaced) raw->push_back(to_json(task));
    return store_.save_tasks(*raw);
}

// Changes the task in memory only. Callers follow it with save_task, and nothing here checks that
// the move is allowed, so the state must be tested beforehand. One clock reading serves both
// updated_at and the history entry, which keeps the two equal.
void CommerceEngine::transition(CommerceTask& task, std::string_view actor, std::string_view event, std::string detail,
                                CommerceState to) {
    const uint64_t now = model::now_unix();
    task.state = to;
    task.updated_at = now;
    task.history.push_back(CommerceEvent{now, std::string(actor), std::string(event), std::move(detail)});
}

// Writes the same event to the audit log of requester and provider. Failures are dropped on
// purpose of the signature: callers use it after the task is saved or refused, when an audit error
// could no longer change the outcome.
void CommerceEngine::audit_both(const CommerceTask& task, std::string_view event, const GenericJson& details) const {
    for (const auto* party : {&task.terms.requester, &task.terms.provider}) {
        auto st = store::AgentStore::open(shared_->store->root(), *party);
        if (st) (void)st->audit(event, details);
    }
}

Result<bool> CommerceEngine::agent_exists(std::string_view agent_id) const {
    // The id becomes part of a storage path, so one that is not a plain path component is answered
    // as unknown before any store is opened for it.
    if (!store::is_plain_component(agent_id)) return false;
    auto st = store::AgentStore::open(shared_->store->root(), agent_id);
    if (!st) return error::fail(st.error());
    auto rec = st->load_agent();
    if (!rec) return error::fail(rec.error());
    // A store without an agent record means the agent is not registered; a failure to read the
    // record is an error and not a "no".
    return rec->has_value();
}

Result<std::optional<EscrowRecord>> CommerceEngine::get_escrow(std::string_view escrow_id) const {
    return find_escrow(store_, escrow_id);
}

// Decides whether money of this payer may move now: the mode, the global stop, the payer's local
// revocation and then the daily cap, in that order. Refund paths pass an amount of 0, so the first
// three still apply to them although nothing new is spent.
Result<void> CommerceEngine::check_money_gates(std::string_view payer, int64_t amount) const {
    // Mode and stop flag are judged from one reading of the configuration.
    const auto cfg = shared_->config();
    if (cfg.mode != "testnet_write")
        return error::fail(KwpError::denied("commerce: payments require testnet_write mode (read_only mode moves no funds)"));
    if (cfg.global_emergency_stop) return error::fail(KwpError::emergency_stopped());
    auto st = store::AgentStore::open(shared_->store->root(), payer);
    if (!st) return error::fail(st.error());
    auto cap = st->load_capability();
    if (!cap) return error::fail(cap.error());
    if (cap->locally_revoked) return error::fail(KwpError::denied("commerce: payer " + std::string(payer) + " is locally revoked"));
    // A payer without a daily cap is not limited here, and its usage is not even read.
    if (!cap->daily_spend_cap) return {};
    auto usage = st->load_usage();
    if (!usage) return error::fail(usage.error());
    // The sum is taken in 128 bits so that it cannot overflow. Reaching the cap exactly is
    // allowed: with a cap of 100 and 70 spent, 30 more passes, while 31 gives 101 and is refused.
    if (__int128(usage->zuq_spent) + amount > *cap->daily_spend_cap)
        return error::fail(KwpError::budget_exceeded("commerce: funding " + std::to_string(amount) +
                                                     " ZUQ would exceed the payer's daily cap " +
                                                     std::to_string(*cap->daily_spend_cap) + " (already spent " +
                                                     std::to_string(usage->zuq_spent) + ")"));
    return {};
}

// Passes the message on to a2a::send and keeps only success or failure, since no caller here needs
// the message that was sent.
Result<void> CommerceEngine::send(std::string_view from, std::string_view to, model::AgentMessageKind kind,
                                  GenericJson payload) const {
    auto m = a2a::send(*shared_, from, to, kind, std::move(payload));
    if (!m) return error::fail(m.error());
    return {};
}

// ---- offer, accept, decline ----

Result<CommerceTask> CommerceEngine::offer(const CommerceTerms& terms) {
    std::lock_guard g(commerce_mu_);
    if (terms.requester == terms.provider) return error::fail(KwpError::invalid("commerce: requester and provider must differ"));
    if (terms.reward_zuq <= 0) return error::fail(KwpError::invalid("commerce: reward must be positive"));
    // A deadline equal to the present second is already too late.
    if (terms.deadline_unix <= model::now_unix())
        return error::fail(KwpError::invalid("commerce: deadline must be in the future"));
    for (auto [who, id] : {std::pair{"requester", &terms.requester}, std::pair{"provider", &terms.provider}}) {
        auto exists = agent_exists(*id);
        if (!exists) return error::fail(exists.error());
        if (!*exists)
            return error::fail(KwpError::not_found("commerce: " + std::string(who) + " " + *id + " is not a registered agent"));
    }
    auto balance = shared_->chain->balance(terms.requester);
    if (!balance) return error::fail(balance.error());
    // The extra 2 covers the fee reserve and the funding fee, so a reward of 100 needs a balance
    // of at least 102. The 128-bit sum keeps a reward near the top of its range from overflowing.
    // The balance is not held back, so it may have changed by the time of acceptance.
    if (__int128(*balance) < __int128(terms.reward_zuq) + 2)
        return error::fail(KwpError::denied("commerce: requester balance " + std::to_string(*balance) + " cannot fund a " +
                                            std::to_string(terms.reward_zuq) +
                                            " ZUQ escrow (incl. fee reserve and funding fee)"));
    CommerceTask task;
    // This hash fixes the agreement: later loads compare the stored terms against it, and messages
    // and proofs carry it.
    task.terms_hash = terms_hash(terms);
    task.commerce_id = model::make_id("commerce", terms.requester + ":" + terms.provider);
    task.terms = terms;
    task.state = CommerceState::Offered;
    task.history.push_back(CommerceEvent{model::now_unix(), terms.requester, "offered", "terms_hash " + task.terms_hash});
    task.created_at = model::now_unix();
    task.updated_at = model::now_unix();
    // The task is stored before the provider hears of it, so that an answer to the offer finds a
    // task to act on.
    if (auto s = save_task(task); !s) return error::fail(s.error());
    if (auto m = send(terms.requester, terms.provider, AK::TaskOffer,
                      obj({{"commerce_id", task.commerce_id}, {"terms_hash", task.terms_hash}, {"terms", to_json(terms)}}));
        !m)
        return error::fail(m.error());
    audit_both(task, "commerce_offered",
               obj({{"commerce_id", task.commerce_id},
                    {"terms_hash", task.terms_hash},
                    {"reward_zuq", GenericJson(terms.reward_zuq)}}));
    return task;
}

// The hook is called by fault_point with the name of the step just reached, such as
// "escrow_funded". Most points lie between a movement of money and the save of the task, where a
// stop leaves the two out of step and recovery has work to do.
void CommerceEngine::set_fault_hook(std::function<void(std::string_view)> hook) { fault_hook_ = std::move(hook); }

void CommerceEngine::fault_point(std::string_view point) const {
    // Without a hook the points do nothing.
    if (fault_hook_) fault_hook_(point);
}

// Looks for an escrow of this task that may still hold or move money. It returns an empty optional
// when there is none, which callers treat as nothing to close.
Result<std::optional<EscrowRecord>> CommerceEngine::open_escrow_of(const CommerceTask& task) const {
    auto all = store_.load_escrows();
    if (!all) return error::fail(all.error());
    std::optional<EscrowRecord> found;
    for (const auto& v : *all) {
        auto e = escrow_from(v);
        if (!e) return error::fail(KwpError::from_json(e.error()));
        // A pending transaction keeps an escrow open whatever its state says, because its last
        // movement is not yet known to be finished.
        const bool open = e->state == EscrowState::Created || e->state == EscrowState::Funded || e->pending_tx_hash;
        if (!open || e->task_id != task.commerce_id) continue;
        // The escrow the task names comes first; one recorded for the task by an acceptance that
        // stopped before it saved the task is found by the task id.
        if (task.escrow_id && e->escrow_id == *task.escrow_id) return std::optional<EscrowRecord>(std::move(*e));
        // Without a match by name, the first open escrow in stored order is kept while the search
        // goes on for the named one.
        if (!found) found = std::move(*e);
    }
    return found;
}

// Ends an escrow by the mildest means that works: cancel first, and a refund only if the cancel is
// refused and the record shows Funded. An escrow unknown to the rail counts as closed, which lets
// accept call this even when the gates refused before any record was made.
Result<void> CommerceEngine::close_escrow(TestnetPaymentRail& rail, std::string_view escrow_id) const {
    auto cancelled = rail.cancel(escrow_id);
    if (cancelled || cancelled.error().kind() == error::KwpErrorKind::NotFound) return {};
    auto record = rail.get(escrow_id);
    if (!record) return error::fail(record.error());
    // With no funded record there is nothing to refund, so the reason the cancel gave is what the
    // caller sees.
    if (!*record || (**record).state != EscrowState::Funded) return error::fail(cancelled.error());
    // A refund also moves funds, so the mode, the stop and the payer's revocation are checked
    // before it.
    if (auto gates = check_money_gates((**record).payer_agent, 0); !gates) return error::fail(gates.error());
    auto refunded = rail.refund(escrow_id);
    if (refunded) fault_point("escrow_refunded");
    return refunded;
}

// Does nothing when the task has no open escrow, and then the rail, and with it the custodian key,
// is not created just to decline or cancel an offer.
Result<void> CommerceEngine::close_open_escrow(const CommerceTask& task) {
    auto open = open_escrow_of(task);
    if (!open) return error::fail(open.error());
    if (!*open) return {};
    auto r = rail();
    if (!r) return error::fail(r.error());
    return close_escrow(**r, (**open).escrow_id);
}

// Takes an offer from Offered to Funded. The order is: message to the requester, escrow chosen or
// taken up, gates, task saved with its escrow id, funding, spend recorded, task saved as Funded.
// commerce_mu_ is held throughout, so a second accept sees the new state and is refused.
Result<CommerceTask> CommerceEngine::accept(std::string_view commerce_id, std::string_view agent) {
    std::lock_guard g(commerce_mu_);
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.provider) return error::fail(KwpError::denied("commerce: only the provider can accept an offer"));
    if (task.state != CommerceState::Offered)
        return error::fail(KwpError::denied("commerce: accept refused in state " + std::string(display_name(task.state)) +
                                            " (duplicate accept never funds twice)"));
    if (auto m = send(task.terms.provider, task.terms.requester, AK::OfferAccepted,
                      obj({{"commerce_id", task.commerce_id}, {"terms_hash", task.terms_hash}}));
        !m)
        return error::fail(m.error());
    // Closes the task as Cancelled and returns the original error to the caller, or the save's
    // error if even that could not be stored. The audit flag is off when no rail could be had,
    // since funding was then never tried.
    auto fail_funding = [&](const KwpError& e, bool audit) -> Result<CommerceTask> {
        const std::string text = e.to_string();
        task.outcome = "funding failed: " + text;
        transition(task, agent, "funding_failed", text, CommerceState::Cancelled);
        if (auto s = save_task(task); !s) return error::fail(s.error());
        if (audit) audit_both(task, "commerce_funding_failed", obj({{"commerce_id", task.commerce_id}, {"error", text}}));
        return error::fail(e);
    };
    auto rail_handle = rail();
    if (!rail_handle) return fail_funding(rail_handle.error(), false);
    const auto& rail = *rail_handle;
    // This fresh record is the default; it is replaced below if an open escrow for the task is
    // found.
    EscrowRecord escrow{model::make_id("esc", task.commerce_id), task.terms.requester, task.terms.provider,
                        task.terms.reward_zuq, task.commerce_id, EscrowState::Created, model::now_unix(),
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // An earlier acceptance may have recorded or funded an escrow and then stopped; that escrow
    // is taken up again, so a task is never funded twice.
    auto open_escrow = open_escrow_of(task);
    if (!open_escrow) return error::fail(open_escrow.error());
    // Only a Funded escrow skips the gates. One found in another state is reused under its old id,
    // but its money may still have to move, so it goes through the gates and the save like a new
    // one.
    const bool taken_up = open_escrow->has_value() && (**open_escrow).state == EscrowState::Funded;
    if (*open_escrow) escrow = std::move(**open_escrow);
    task.escrow_id = escrow.escrow_id;
    // The gates guard money that is about to move; a taken-up escrow moves none, and refusing
    // it would cancel the task while the custodian keeps the funds with no task to refund them.
    Result<void> funded = taken_up ? Result<void>{} : check_money_gates(task.terms.requester, task.terms.reward_zuq);
    // The task names its escrow before any money moves: a stop inside the funding then leaves
    // an offered task whose escrow the start-up recovery and a later abort or decline can find.
    if (funded && !taken_up)
        if (auto s = save_task(task); !s) return error::fail(s.error());
    // A refusal by the gates and a failure of the rail end up in the same variable, so the single
    // branch below handles both.
    if (funded) funded = rail->create_escrow(escrow);
    if (funded) fault_point("escrow_funded");
    // If paying back fails, the task is not cancelled and that error is returned, which keeps the
    // task in Offered with its escrow still to be found.
    if (!funded) {
        // A funding that moved money before it failed is paid back before the task closes.
        if (auto back = close_escrow(*rail, escrow.escrow_id); !back) return error::fail(back.error());
        return fail_funding(funded.error(), true);
    }
    // Once funded, the spend is recorded and the task saved with its escrow id; a failure here
    // leaves the escrow funded and findable by its task id (see the recovery at start-up).
    auto st = store::AgentStore::open(shared_->store->root(), task.terms.requester);
    if (!st) return error::fail(st.error());
    auto usage = st->load_usage();
    if (!usage) return error::fail(usage.error());
    // This adds to the figure that check_money_gates compares with the daily cap, so later
    // fundings by the same requester see it.
    usage->zuq_spent += task.terms.reward_zuq;
    if (auto s = st->save_usage(*usage); !s) return error::fail(s.error());
    transition(task, agent, "accepted_and_funded", "escrow funded", CommerceState::Funded);
    if (auto s = save_task(task); !s) return error::fail(s.error());
    audit_both(task, "commerce_funded",
               obj({{"commerce_id", task.commerce_id},
                    {"escrow_id", escrow.escrow_id},
                    {"amount_zuq", GenericJson(task.terms.reward_zuq)}}));
    return task;
}

// Ends an offer at the provider's wish. The escrow is closed before the message and the state
// change, so if the money cannot be returned the task stays Offered and decline can be tried
// again.
Result<CommerceTask> CommerceEngine::decline(std::string_view commerce_id, std::string_view agent) {
    std::lock_guard g(commerce_mu_);
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.provider) return error::fail(KwpError::denied("commerce: only the provider can decline an offer"));
    if (task.state != CommerceState::Offered)
        return error::fail(KwpError::denied("commerce: decline refused in state " + std::string(display_name(task.state))));
    // An acceptance that stopped after funding leaves money with the custodian; it goes back first.
    if (auto c = close_open_escrow(task); !c) return error::fail(c.error());
    if (auto m = send(task.terms.provider, task.terms.requester, AK::OfferDeclined,
                      obj({{"commerce_id", task.commerce_id}, {"terms_hash", task.terms_hash}}));
        !m)
        return error::fail(m.error());
    transition(task, agent, "declined", "", CommerceState::Declined);
    if (auto s = save_task(task); !s) return error::fail(s.error());
    audit_both(task, "commerce_declined", obj({{"commerce_id", task.commerce_id}}));
    return task;
}

// ---- abort and expiry ----

Result<CommerceTask> CommerceEngine::abort(std::string_view commerce_id, std::string_view agent, std::string_view reason) {
    // Takes the lock and leaves the work to abort_locked, which sweep_expired_at also calls while
    // it holds the same lock.
    std::lock_guard g(commerce_mu_);
    // A request without a reason still leaves a word on why the task ended.
    return abort_locked(commerce_id, agent, reason.empty() ? std::string_view("aborted") : reason);
}

// The caller must hold commerce_mu_. Either party may abort: an Offered task becomes Cancelled, a
// Funded or Submitted one is refunded to the requester, and any other state is refused.
Result<CommerceTask> CommerceEngine::abort_locked(std::string_view commerce_id, std::string_view agent,
                                                  std::string_view reason) {
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.requester && agent != task.terms.provider)
        return error::fail(KwpError::denied("commerce: only a party to the task can abort it"));
    const GenericJson details = obj({{"commerce_id", task.commerce_id}, {"outcome", std::string(reason)}});
    if (task.state == CommerceState::Offered) {
        // An offer may already have an escrow from an acceptance that stopped midway; it is closed
        // before the task leaves Offered.
        if (auto c = close_open_escrow(task); !c) return error::fail(c.error());
        task.outcome = std::string(reason);
        transition(task, agent, "cancelled", std::string(reason), CommerceState::Cancelled);
        if (auto s = save_task(task); !s) return error::fail(s.error());
        audit_both(task, "commerce_cancelled", details);
        return task;
    }
    if (task.state != CommerceState::Funded && task.state != CommerceState::Submitted)
        return error::fail(KwpError::denied("commerce: abort refused in terminal state " +
                                            std::string(display_name(task.state))));
    // The gates are asked about the requester, who is the payer, whichever party aborts.
    if (auto gates = check_money_gates(task.terms.requester, 0); !gates) return error::fail(gates.error());
    auto rail_handle = rail();
    if (!rail_handle) return error::fail(rail_handle.error());
    if (!task.escrow_id) return error::fail(KwpError::invalid("commerce: funded task without escrow"));
    // The refund comes before the save. A stop between them leaves a Funded or Submitted task with
    // a Refunded escrow, which reconcile recognises and turns into Refunded.
    if (auto r = (*rail_handle)->refund(*task.escrow_id); !r) return error::fail(r.error());
    fault_point("escrow_refunded");
    task.outcome = std::string(reason);
    transition(task, agent, "refunded", std::string(reason), CommerceState::Refunded);
    if (auto s = save_task(task); !s) return error::fail(s.error());
    // The message goes to the party that did not abort.
    const std::string& other = agent == task.terms.requester ? task.terms.provider : task.terms.requester;
    if (auto m = send(agent, other, AK::TaskRefunded, details); !m) return error::fail(m.error());
    audit_both(task, "commerce_refunded", details);
    return task;
}

// Refunds Funded tasks whose deadline lies before now and returns how many were refunded. It works
// in two passes, listing ids under the lock and then taking the lock anew for each one, so other
// calls can get in between refunds.
Result<uint64_t> CommerceEngine::sweep_expired_at(uint64_t now) {
    std::vector<std::string> picked;
    {
        std::lock_guard g(commerce_mu_);
        auto raw = store_.load_tasks();
        if (!raw) return error::fail(raw.error());
        auto tasks = decode_tasks(*raw);
        if (!tasks) return error::fail(tasks.error());
        // The deadline second itself still counts as in time: with a deadline of 100, a sweep at
        // 100 leaves the task alone and one at 101 picks it. Submitted tasks are not picked,
        // however old.
        for (const auto& t : *tasks)
            if (t.state == CommerceState::Funded && t.terms.deadline_unix < now) picked.push_back(t.commerce_id);
    }
    // The lock is free at this point, so a hook can submit work here and exercise the second
    // check.
    fault_point("sweep_listed");
    uint64_t count = 0;
    for (const auto& id : picked) {
        // Work may have been submitted since the list was read: the state and the deadline are
        // checked again under the lock that the refund holds, so delivered work is never refunded.
        std::lock_guard g(commerce_mu_);
        auto t = load_task_checked(id);
        if (!t) return error::fail(t.error());
        if (t->state != CommerceState::Funded || t->terms.deadline_unix >= now) continue;
        // The abort runs in the requester's name. One that is refused, for instance by the money
        // gates, is not counted, and the sweep goes on to the next id.
        if (abort_locked(id, t->terms.requester, "deadline expired without submission")) ++count;
    }
    return count;
}

// ---- work and completion ----

Result<CommerceTask> CommerceEngine::submit_work(std::string_view commerce_id, std::string_view agent,
                                                 std::string_view artifact, GenericJson evidence) {
    std::lock_guard g(commerce_mu_);
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.provider) return error::fail(KwpError::denied("commerce: only the provider can submit work"));
    if (task.state != CommerceState::Funded)
        return error::fail(KwpError::denied(
            "commerce: work submission refused in state " + std::string(display_name(task.state)) +
            " (a settled or refunded task accepts no proof; a submitted proof must be reviewed before replacement)"));
    // Deeper evidence would make the task file unreadable for every task.
    if (nesting(evidence) > MAX_EVIDENCE_NESTING)
        return error::fail(KwpError::invalid("commerce: evidence nests more than " + std::to_string(MAX_EVIDENCE_NESTING) +
                                             " levels of arrays and objects"));
    CompletionProof proof;
    proof.deliverable_hash = deliverable_hash(artifact);
    // The proof hash ties the work to this task and these terms, so the same artifact submitted
    // for another task has a different hash. It must be computed before the evidence is moved into
    // the proof below.
    proof.proof_hash = proof_hash(task.commerce_id, task.terms_hash, proof.deliverable_hash, evidence);
    proof.artifact = std::string(artifact);
    proof.evidence = std::move(evidence);
    proof.submitted_at = model::now_unix();
    task.proof = proof;
    transition(task, agent, "work_submitted", "proof_hash " + proof.proof_hash, CommerceState::Submitted);
    // The proof is stored before the requester is told, so the hash in the message refers to
    // something already on file.
    if (auto s = save_task(task); !s) return error::fail(s.error());
    if (auto m = send(task.terms.provider, task.terms.requester, AK::WorkSubmitted,
                      obj({{"commerce_id", task.commerce_id},
                           {"terms_hash", task.terms_hash},
                           {"proof_hash", proof.proof_hash},
                           {"deliverable_hash", proof.deliverable_hash}}));
        !m)
        return error::fail(m.error());
    audit_both(task, "commerce_work_submitted", obj({{"commerce_id", task.commerce_id}, {"proof_hash", proof.proof_hash}}));
    return task;
}

// Computes both hashes again from the stored artifact and evidence, so a change made after
// submission shows up before money is released. Evidence that names a tavro_contract is also
// compared with the chain; for any other kind the two hashes decide alone.
Result<void> CommerceEngine::verify_proof(const CommerceTask& task) const {
    if (!task.proof) return error::fail(KwpError::denied("commerce: no proof submitted"));
    const auto& p = *task.proof;
    if (deliverable_hash(p.artifact) != p.deliverable_hash)
        return error::fail(KwpError::denied("commerce: proof artifact does not hash to the committed deliverable hash"));
    if (proof_hash(task.commerce_id, task.terms_hash, p.deliverable_hash, p.evidence) != p.proof_hash)
        return error::fail(KwpError::denied(
            "commerce: proof hash mismatch (proof is not bound to this task and terms \xe2\x80\x94 replay or tampering)"));
    // Gives null both for a missing member and for one that is not a string, so the checks below
    // treat the two alike.
    auto text_member = [](const GenericJson& v, std::string_view key) -> const std::string* {
        const auto* m = v.get(key);
        return m ? m->as_string() : nullptr;
    };
    const auto* kind = p.evidence.as_object() ? text_member(p.evidence, "kind") : nullptr;
    if (!kind || *kind != "tavro_contract") return {};
    const auto* address = text_member(p.evidence, "contract_address");
    if (!address) return error::fail(KwpError::denied("commerce: tavro_contract evidence lacks contract_address"));
    const auto* claimed = text_member(p.evidence, "code_hash");
    if (!claimed) return error::fail(KwpError::denied("commerce: tavro_contract evidence lacks code_hash"));
    // The claim is tested against the chain's contracts at the time of acceptance, not at the time
    // of submission.
    auto contracts = shared_->chain->contracts_snapshot();
    if (!contracts) return error::fail(contracts.error());
    const auto* entry = contracts->is_object() ? contracts->get(*address) : nullptr;
    if (!entry)
        return error::fail(KwpError::denied("commerce: claimed contract " + *address + " does not exist on the testnet"));
    std::string on_chain;
    if (const auto* program = entry->get("program"))
        if (const auto* h = program->get("code_hash"); h && h->as_str()) on_chain = *h->as_str();
    if (on_chain != *claimed)
        return error::fail(KwpError::denied("commerce: on-chain code_hash " + on_chain + " does not match the proof's " + *claimed));
    return {};
}

// Settles a Submitted task: the proof is verified, the provider told, the escrow released and the
// task saved as Settled. The state check under the lock is what makes a second call fail instead
// of paying again.
Result<CommerceTask> CommerceEngine::accept_completion(std::string_view commerce_id, std::string_view agent) {
    std::lock_guard g(commerce_mu_);
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.requester)
        return error::fail(KwpError::denied("commerce: only the requester can accept completion"));
    if (task.state != CommerceState::Submitted)
        return error::fail(KwpError::denied("commerce: completion acceptance refused in state " +
                                            std::string(display_name(task.state)) + " (settlement happens exactly once)"));
    // This has to come before the release, which pays the provider. It also ensures that
    // task.proof is set, so the dereference in the message below is valid.
    if (auto v = verify_proof(task); !v) return error::fail(v.error());
    if (auto m = send(task.terms.requester, task.terms.provider, AK::CompletionAccepted,
                      obj({{"commerce_id", task.commerce_id}, {"proof_hash", task.proof->proof_hash}}));
        !m)
        return error::fail(m.error());
    auto rail_handle = rail();
    if (!rail_handle) return error::fail(rail_handle.error());
    if (!task.escrow_id) return error::fail(KwpError::invalid("commerce: settled task without escrow"));
    // The release comes before the save. If the process stops between them, the task is still
    // Submitted while its escrow is Released, and reconcile then marks it Settled.
    if (auto r = (*rail_handle)->release(*task.escrow_id); !r) return error::fail(r.error());
    fault_point("escrow_released");
    // The record is read again because the settlement hash belongs to the escrow and not to the
    // task; it goes into the message and the audit, as null if there is none.
    auto record = (*rail_handle)->get(*task.escrow_id);
    if (!record) return error::fail(record.error());
    const std::optional<std::string> tx = *record ? (*record)->settled_tx_hash : std::nullopt;
    transition(task, agent, "settled", "escrow released to provider", CommerceState::Settled);
    if (auto s = save_task(task); !s) return error::fail(s.error());
    const GenericJson details =
        obj({{"commerce_id", task.commerce_id}, {"escrow_id", *task.escrow_id}, {"settled_tx_hash", opt_text(tx)}});
    if (auto m = send(task.terms.requester, task.terms.provider, AK::TaskSettled, details); !m) return error::fail(m.error());
    audit_both(task, "commerce_settled", details);
    return task;
}

// Sends the task back from Submitted to Funded without touching the escrow, so the provider can
// submit again. As a Funded task it can once more be picked by the expiry sweep.
Result<CommerceTask> CommerceEngine::reject_completion(std::string_view commerce_id, std::string_view agent,
                                                       std::string_view reason) {
    std::lock_guard g(commerce_mu_);
    auto loaded = load_task_checked(commerce_id);
    if (!loaded) return error::fail(loaded.error());
    CommerceTask task = std::move(*loaded);
    if (agent != task.terms.requester)
        return error::fail(KwpError::denied("commerce: only the requester can reject completion"));
    if (task.state != CommerceState::Submitted)
        return error::fail(KwpError::denied("commerce: rejection refused in state " + std::string(display_name(task.state))));
    // The proof itself is dropped, but its hash remains in the history entry that submit_work
    // wrote.
    task.proof.reset();
    transition(task, agent, "completion_rejected", std::string(reason), CommerceState::Funded);
    if (auto s = save_task(task); !s) return error::fail(s.error());
    const GenericJson details = obj({{"commerce_id", task.commerce_id}, {"reason", std::string(reason)}});
    if (auto m = send(task.terms.requester, task.terms.provider, AK::CompletionRejected, details); !m)
        return error::fail(m.error());
    audit_both(task, "commerce_completion_rejected", details);
    return task;
}

// ---- start-up recovery ----

Result<void> CommerceEngine::reconcile() {
    auto custodian = store_.load_custodian();
    if (!custodian) return error::fail(custodian.error());
    // Without a stored custodian no rail has been set up, so none is made here and no key is
    // created by merely starting.
    if (*custodian) {
        auto r = rail();
        if (!r) return error::fail(r.error());
        // The rail settles its own records first, because the loop below judges tasks by the
        // escrow states it reads.
        if (auto done = (*r)->reconcile(); !done) return error::fail(done.error());
    }
    std::lock_guard g(commerce_mu_);
    auto raw = store_.load_tasks();
    if (!raw) return error::fail(raw.error());
    auto tasks = decode_tasks(*raw);
    if (!tasks) return error::fail(tasks.error());
    const uint64_t now = model::now_unix();
    bool changed = false;
    for (auto& t : *tasks) {
        // A task that does not name its escrow may still have one recorded under its id by an
        // acceptance that stopped between the funding and the save of the task.
        auto e = t.escrow_id ? get_escrow(*t.escrow_id) : open_escrow_of(t);
        if (!e) return error::fail(e.error());
        if (!*e) continue;
        const EscrowState es = (*e)->state;
        const bool open = t.state == CommerceState::Funded || t.state == CommerceState::Submitted;
        const bool closed = t.state == CommerceState::Cancelled || t.state == CommerceState::Declined;
        const char* event = nullptr;
        const char* detail = nullptr;
        CommerceState to = t.state;
        // Example: accept funded the escrow and stopped before its last save, so the task says
        // Offered and the escrow Funded; the task becomes Funded.
        if (t.state == CommerceState::Offered && es == EscrowState::Funded) {
            event = "reconciled_funded", detail = "escrow funding landed before the crash; task aligned", to = CommerceState::Funded;
        } else if (open && es == EscrowState::Released) {
            event = "reconciled_settled", detail = "escrow release landed before the crash; task aligned", to = CommerceState::Settled;
        } else if (open && es == EscrowState::Refunded) {
            event = "reconciled_refunded", detail = "escrow refund landed before the crash; task aligned", to = CommerceState::Refunded;
        } else if (closed && es == EscrowState::Funded) {
            // Money held for an offer that ended: it goes back to the requester. Refused gates
            // leave it held, to be tried again at the next start.
            auto r = rail();
            if (!r || !close_escrow(**r, (*e)->escrow_id)) continue;
            event = "reconciled_refunded", detail = "escrow of an ended offer refunded to the requester";
        }
        // No event means that task and escrow already agree, or that the pair is not one this
        // recovery handles.
        if (!event) continue;
        // A task whose escrow was found by its id now names it, so later refunds and releases can
        // use it.
        t.escrow_id = (*e)->escrow_id;
        t.state = to;
        t.updated_at = now;
        t.history.push_back(CommerceEvent{now, "runtime", event, detail});
        changed = true;
    }
    if (!changed) return {};
    std::vector<GenericJson> out;
    // The whole list is written once after the loop, including the tasks that did not change,
    // because save_tasks takes the full list.
    for (const auto& t : *tasks) out.push_back(to_json(t));
    return store_.save_tasks(out);
}

}  // namespace kelvarin_kwp::commerce
