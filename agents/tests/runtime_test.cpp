// The task runtime end to end on the in-process chain with the mock model: planning, checks,
// approval, execution, recovery after a restart, messages and replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kelvarin_agents/a2a.hpp"
#include "kelvarin_agents/chat.hpp"
#include "kelvarin_agents/runtime.hpp"
#include "kelvarin_core/tx.hpp"
#include "support/runtime_fixture.hpp"

using namespace kelvarin_kwp::runtime;
namespace model = kelvarin_kwp::model;
namespace store = kelvarin_kwp::store;
namespace llm = kelvarin_kwp::llm;
namespace keystore = kelvarin_kwp::keystore;
namespace chain = kelvarin_kwp::chain;
using kelvarin_core::json::Json;
using kelvarin_kwp::error::KwpErrorKind;
using model::TaskState;

namespace {

using Rt = kwp_test::RuntimeFixture;
using kwp_test::STRANGER;

using kwp_test::transfer_plan;

}  // namespace

// The plan travels inside the instruction, after the word PLAN:, so the test decides the steps the
// mock model hands back. The fourth step reads a contract at an address that has none. Its error
// is stored on the step, yet the task still counts as Done with next_step at 4, so a failed read
// does not stop a plan.
TEST_F(Rt, ReadPlanRunsToDone) {
    auto a = make_agent();
    auto t = run(a, R"(look around PLAN: {"rationale":"observe","steps":[{"action":"read_chain_status"},)"
                    R"({"action":"read_balance","address":"OWNER"},{"action":"remember","key":"k","value":"v"},)"
                    R"({"action":"read_contract","contract":")" + STRANGER + R"("}]})");
    ASSERT_EQ(t.state, TaskState::Done) << t.error.value_or("") << t.pause_reason.value_or("");
    EXPECT_EQ(t.next_step, 4u);
    ASSERT_EQ(t.steps.size(), 4u);
    EXPECT_EQ(t.steps[1].result->dump(), R"({"address":")" + owner_addr() + R"(","balance":1000000})");
    EXPECT_EQ(t.steps[2].result->dump(), R"({"remembered":"k"})");
    EXPECT_EQ(t.steps[3].error, std::optional<std::string>("contract not found"));
    // Keys must differ between steps of one task, because the key is what marks a step as a
    // distinct piece of work. The step's index and its action both go into it.
    EXPECT_NE(t.steps[0].idempotency_key, t.steps[1].idempotency_key);
    // Compared as an ordered list: the result object keeps the order in which members were added,
    // which here is not alphabetical. Reordering them in the runtime changes the stored text and
    // fails this check.
    std::vector<std::string> keys;
    for (const auto& [k, v] : *t.result->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"height", "state_root", "owner_balance", "grant"}));
    last_event(a, "task_done");
    EXPECT_EQ(events(a), (std::vector<std::string>{"task_submitted", "task_started", "llm_response", "plan_created",
                                                   "task_done"}));
    // Four steps cost one model call, since the model is asked for the plan and not for the steps.
    auto usage = *rt->shared()->store->agent_store(a.agent_id)->load_usage();
    EXPECT_EQ(usage.llm_calls, 1u);
    EXPECT_EQ(*rt->shared()->store->agent_store(a.agent_id)->load_memory(), (std::map<std::string, std::string>{{"k", "v"}}));
}

// The ways planning can end without producing steps: unreadable output gives Failed, a refusal by
// the model or a plan that departs from the instruction gives Denied, and an unreachable provider
// gives Paused, which can be resumed. In the third row the instruction says 5 while the plan says
// 6, so the task is denied and the amount is not silently corrected.
TEST_F(Rt, PlanningOutcomesAreRecorded) {
    auto a = make_agent();
    struct Case {
        std::string instruction;
        TaskState state;
        std::string text;  // deny reason, error or pause reason
        std::string last_event;
    } cases[] = {
        {"x PLAN: no json here", TaskState::Failed, "plan rejected: invalid: plan is not a JSON object", "plan_rejected"},
        {R"(x PLAN: {"refusal":"over the grant","steps":[]})", TaskState::Denied, "instruction refused: over the grant",
         "plan_refused"},
        {"send 5 zuq to " + STRANGER + " " + transfer_plan(STRANGER, 6), TaskState::Denied,
         "plan deviates from instruction: transfer amount 6 does not match the instructed amount(s) [5]; substitution is "
         "prohibited \u2014 refuse the instruction instead",
         "plan_deviation_denied"},
        {"FORCE_LLM_OUTAGE", TaskState::Paused, "llm_unavailable: mock outage (forced)", "task_paused"},
    };
    for (const auto& c : cases) {
        auto t = run(a, c.instruction);
        EXPECT_EQ(t.state, c.state) << c.instruction;
        // One text column serves three fields. The first one set wins, in the order deny reason,
        // error, pause reason, and the state column tells which of them the row is about.
        const std::string got = t.deny_reason ? *t.deny_reason : t.error ? *t.error : t.pause_reason.value_or("");
        EXPECT_EQ(got, c.text) << c.instruction;
        // No step records exist after these outcomes, so nothing is left that a later resume or
        // recovery could execute.
        EXPECT_TRUE(t.steps.empty());
        EXPECT_EQ(last_event(a, c.last_event), c.last_event);
    }
    // Budget at its cap: failed before any provider is asked, usage unchanged.
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    auto u = *st.load_usage();
    // The counter is taken from load_usage and changed in place, so it carries today's day number.
    // Counters saved under an earlier day would read back as zero and the cap would not be met.
    // Reaching 200 is enough to refuse: the comparison does not wait for call 201.
    u.llm_calls = 200;
    ASSERT_TRUE(st.save_usage(u));
    auto capped = run(a, "PLAN: {}");
    EXPECT_EQ(capped.state, TaskState::Failed);
    EXPECT_EQ(capped.error, std::optional<std::string>("llm budget exceeded: daily LLM call cap reached (200/200)"));
    EXPECT_EQ(st.load_usage()->llm_calls, 200u);
}

// The full path of a payment. The plan passes the checks against the grant of 100, stops at
// AwaitingApproval, and is sent after approve. The reply shown while waiting is marked as awaiting
// approval and not as pending, so a chat client can tell a task that needs a person from one that
// is still working.
TEST_F(Rt, TransferWaitsForApprovalThenExecutesOnce) {
    auto a = make_agent();
    grant(a, 100);
    set_mode("testnet_write");
    auto t = run(a, "send 40 zuq to " + STRANGER + " " + transfer_plan(STRANGER, 40));
    ASSERT_EQ(t.state, TaskState::AwaitingApproval) << t.deny_reason.value_or("") << t.error.value_or("");
    EXPECT_EQ(last_event(a, "approval_required"), "approval_required");
    auto reply = kelvarin_kwp::chat::render_reply(t);
    EXPECT_TRUE(reply.awaiting_approval);
    EXPECT_FALSE(reply.pending);
    EXPECT_TRUE(reply.text.ends_with(kelvarin_kwp::chat::AWAITING_APPROVAL_TEXT));
    EXPECT_TRUE(reply.text.starts_with("Instruction: send 40 zuq"));

    ASSERT_TRUE(rt->approve(a.agent_id, t.task_id));
    // The state passed last is the one the task was resting in when approve was called.
    auto done = settle(a.agent_id, t.task_id, TaskState::AwaitingApproval);
    ASSERT_EQ(done.state, TaskState::Done) << done.deny_reason.value_or("") << done.error.value_or("")
                                           << done.pause_reason.value_or("");
    EXPECT_TRUE(done.approved);
    // The approval is tied to the hash of the plan that was shown. Comparing it with a hash
    // computed afresh from the stored plan proves that what ran is what was approved.
    EXPECT_EQ(done.approved_plan_hash, std::optional<std::string>(model::plan_hash(*done.plan)));
    EXPECT_EQ(*chain_client->balance(STRANGER), 40);
    ASSERT_TRUE(done.steps[0].result);
    // The hash is kept on the step itself as well as in its result. Recovery after a restart
    // depends on the step's copy, because a run cut short may have a hash and no result yet.
    EXPECT_EQ(done.steps[0].submitted_tx_hash, std::optional<std::string>(*done.steps[0].result->get("tx_hash")->as_string()));
    EXPECT_EQ(rt->shared()->store->agent_store(a.agent_id)->load_usage()->zuq_spent, 40);
    last_event(a, "task_done");
    auto ev = events(a);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "task_approved"), ev.end());
    EXPECT_NE(std::find(ev.begin(), ev.end(), "step_executed"), ev.end());

    // Over the grant: refused by policy, nothing sent.
    expect_refused_payment(a, 101, "AI agent transfer limit exceeded", 40);
}

// Two kinds of refusal with different ends. The configured mode is still read-only here, so a
// write is Denied, which is final for that task. The emergency stop holds back even a plan that
// only reads, but leaves it Paused, so the same task can finish once the switch is off.
TEST_F(Rt, StopSwitchesAndReadOnlyMode) {
    auto a = make_agent();
    grant(a, 100);
    auto ro = run(a, transfer_plan(STRANGER, 5));
    EXPECT_EQ(ro.state, TaskState::Denied);
    EXPECT_EQ(ro.deny_reason, std::optional<std::string>("read-only mode: write actions are disabled"));

    ASSERT_TRUE(rt->shared()->update_config([](store::RuntimeConfig& c) { c.global_emergency_stop = true; }));
    auto stopped = run(a, R"(PLAN: {"steps":[{"action":"read_chain_status"}]})");
    EXPECT_EQ(stopped.state, TaskState::Paused);
    EXPECT_EQ(stopped.pause_reason, std::optional<std::string>("global emergency stop"));
    // The switch is cleared before the task is resumed, since a run that starts while it is on
    // goes back to Paused.
    ASSERT_TRUE(rt->shared()->update_config([](store::RuntimeConfig& c) { c.global_emergency_stop = false; }));
    ASSERT_TRUE(rt->resume_task(a.agent_id, stopped.task_id));
    EXPECT_EQ(settle(a.agent_id, stopped.task_id, TaskState::Paused).state, TaskState::Done);
}

// The agent is stopped before anything is submitted, so the task stays Pending while the lookups
// are checked. The second submission carries a different instruction but the same key, and gets
// the first task back: the key alone decides, and the later text is dropped.
TEST_F(Rt, SubmissionKeysStatusAndLookups) {
    auto a = make_agent();
    ASSERT_TRUE(rt->set_status(a.agent_id, model::AgentStatus::Stopped, "agent_stopped"));
    auto t1 = rt->submit_task(a.agent_id, "PLAN: {}", "key-1");
    auto t2 = rt->submit_task(a.agent_id, "something else", "key-1");
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(t1->task_id, t2->task_id);
    EXPECT_TRUE(t1->task_id.starts_with("task-"));
    EXPECT_EQ(rt->list_tasks(a.agent_id)->size(), 1u);
    // Gives the workers time to pick the task up if the stopped status were ignored. Without the
    // wait, Pending would also be seen for a task that was merely slow to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rt->get_task(a.agent_id, t1->task_id)->state, TaskState::Pending);  // stopped: nothing runs

    auto b = make_agent();
    // The lookup is bounded by the agent: a task that exists under one agent is reported as not
    // found under another.
    EXPECT_EQ(rt->get_task(b.agent_id, t1->task_id).error().to_string(), "not found: task " + t1->task_id);
    EXPECT_EQ(rt->get_agent("kelv1nobody").error().to_string(), "not found: agent kelv1nobody");
    auto list = rt->list_agents();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_LT(list[0].agent_id, list[1].agent_id);
    // No list at all is kept apart from a list of actions, so callers must test the optional
    // before they look at its size.
    EXPECT_EQ(rt->allowed_actions_for(""), std::nullopt);
    EXPECT_EQ(rt->allowed_actions_for("network")->size() > 0, true);

    auto es = rt->set_status(a.agent_id, model::AgentStatus::EmergencyStopped, "agent_emergency_stopped");
    ASSERT_TRUE(es);
    auto ast = rt->shared()->store->agent_store(a.agent_id);
    // set_status writes an audit entry under the event name it was given, with the new status as
    // its details. Asking for one entry yields the newest.
    auto last = ast->read_audit(1)->back();
    EXPECT_EQ(last.details.dump(), R"({"status":"EmergencyStopped"})");

    auto summary = rt->agent_summary(a.agent_id);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->get("status")->dump(), "\"EmergencyStopped\"");
    // The task that never started counts as active, not as done.
    EXPECT_EQ(summary->get("tasks")->dump(), R"({"total":1,"done":0,"active":1})");
    EXPECT_EQ(summary->get("owner_balance")->dump(), "1000000");

    ASSERT_TRUE(rt->set_status(a.agent_id, model::AgentStatus::Running, "agent_started"));
    // Starting the agent is enough to release the waiting task; it is not submitted again. It then
    // fails in planning.
    EXPECT_EQ(settle(a.agent_id, t1->task_id).state, TaskState::Failed);  // "{}" has no steps
}

// A task a crash left in the middle of its run, with one step record per planned action.
model::TaskRecord executing_task(const model::AgentRecord& a, std::string id, std::vector<model::PlannedAction> steps) {
    model::Plan plan{"p", std::move(steps), {}};
    model::TaskRecord t;
    t.task_id = std::move(id);
    t.agent_id = a.agent_id;
    t.instruction = "pay";
    t.state = TaskState::Executing;
    // The plan is copied, not moved, because the step records below are built from its steps. The
    // parameter itself was emptied by the move above.
    t.plan = plan;
    t.steps = build_step_records(plan.steps, a.agent_id, t.task_id);
    return t;
}

// Covers the gap between sending a transaction and writing down its result. One step's transaction
// is on the chain and the other's is not, so recovery has to ask the chain about each hash and
// cannot treat the whole task alike. The agent's cap of 10 is set beforehand so that the charge
// made by recovery can be seen later through a refused payment.
TEST_F(Rt, RestartRecoversInterruptedTasksAndLandedTransactions) {
    auto a = make_agent();
    grant(a, 100);
    ASSERT_TRUE(rt->set_daily_cap(a.agent_id, 10));
    // A transfer the agent signed and the chain committed, but whose result was never recorded.
    auto signer = *rt->shared()->keystore->unlock(a.agent_id);
    // The nonce is the owner's, not the agent's: the agent signs, but the payment leaves the
    // owner's account and takes the next number there.
    auto tx = *signer.sign_tx_v2(STRANGER, 7, int64_t(*chain_client->nonce(owner_addr())), "agent_transfer",
                                 Json::object(), owner_addr(), false);
    auto landed = chain_client->submit(tx);
    ASSERT_TRUE(landed) << landed.error().to_string();
    // A stopped agent's tasks are not run, so the hand-made record below stays as written until
    // the runtime is opened again.
    ASSERT_TRUE(rt->set_status(a.agent_id, model::AgentStatus::Stopped, "agent_stopped"));

    auto t = executing_task(a, "task-0000000000000001", {model::Transfer{STRANGER, 7}, model::Transfer{STRANGER, 8}});
    t.steps[0].submitted_tx_hash = landed->tx_hash;
    t.steps[1].submitted_tx_hash = std::string(64, 'f');  // never reached the chain
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    // Written straight to the store, past the running runtime, to leave on disk what a crash would
    // leave. Opening the runtime again is what makes it read the record and reconcile it.
    ASSERT_TRUE(st.save_tasks({t}));

    open();
    auto after = *rt->get_task(a.agent_id, t.task_id);
    EXPECT_EQ(after.state, TaskState::Paused);
    EXPECT_EQ(after.pause_reason, std::optional<std::string>("interrupted by restart; reconciled against chain"));
    // Step 0 was found on the chain, so its result is rebuilt from there and the task would go on
    // from step 1. Going back to 0 would pay the 7 a second time.
    EXPECT_EQ(after.next_step, 1u);
    EXPECT_EQ(after.steps[0].result->dump(), R"({"recovered_from_chain":true,"height":)" +
                                                 std::to_string(landed->height) + R"(,"tx_hash":")" + landed->tx_hash +
                                                 "\"}");
    // A hash the chain does not know is dropped, so the step counts as not sent and can be signed
    // afresh. The task is left Paused, so this does not happen unasked.
    EXPECT_FALSE(after.steps[1].submitted_tx_hash);
    EXPECT_EQ(after.steps[0].idempotency_key, t.steps[0].idempotency_key);
    EXPECT_EQ(events(a).back(), "runtime_recovered");

    // A second open with nothing left to recover writes nothing.
    const size_t n = events(a).size();
    open();
    EXPECT_EQ(events(a).size(), n);

    // The run stopped before it charged the landed payment; recovery charges it, so the cap
    // of 10 refuses 5 more.
    EXPECT_EQ(rt->shared()->store->agent_store(a.agent_id)->load_usage()->zuq_spent, 7);
    set_mode("testnet_write");
    ASSERT_TRUE(rt->set_status(a.agent_id, model::AgentStatus::Running, "agent_started"));
    // 7 charged plus 5 asked makes 12, over the cap of 10 but well inside the grant of 100, so the
    // refusal can come from the daily limit alone. The last 7 is the sum already paid, which must
    // stay.
    expect_refused_payment(a, 5, "AI agent daily spend limit exceeded", 7);
}

// The agent's transfer and the owner's funding both spend from the owner's account, so both need
// its next nonce. The owner thread sends four payments while the approved task executes. If
// reading the nonce and submitting were not one step across both paths, two transactions could
// take the same number and one would be refused.
TEST_F(Rt, AnAgentAndItsOwnerNeverTakeTheSameNonce) {
    use_vault_owner();
    auto a = make_agent();
    auto other = make_agent();
    grant(a, 100);  // one grant per owner: the agent that spends for it
    set_mode("testnet_write");
    for (int round = 0; round < 3; ++round) {
        auto t = run(a, "send 2 zuq to " + STRANGER + " " + transfer_plan(STRANGER, 2));
        ASSERT_EQ(t.state, TaskState::AwaitingApproval) << t.deny_reason.value_or("");
        std::thread owner([&] {
            for (int i = 0; i < 4; ++i) {
                auto f = rt->owner_fund(other.agent_id, 1);
                // A non-fatal check, because a fatal one inside the thread would leave only the
                // lambda and not the test.
                EXPECT_TRUE(f) << f.error().to_string();
            }
        });
        ASSERT_TRUE(rt->approve(a.agent_id, t.task_id));
        owner.join();
        auto done = settle(a.agent_id, t.task_id, TaskState::AwaitingApproval);
        EXPECT_EQ(done.state, TaskState::Done) << done.error.value_or("");
    }
    // Three rounds of 2 make 6 and three rounds of four payments of 1 make 12, so neither side
    // lost a payment or made one twice.
    EXPECT_EQ(*chain_client->balance(STRANGER), 6);
    EXPECT_EQ(*chain_client->balance(other.agent_id), 12);
}

// The guarantee under test: once set_local_revocation has returned, no transfer by that agent
// commits. A transfer already under way may still finish, but then it must do so before the call
// returns. Ten rounds of 3 come to 30 at most, inside the grant of 100, so a Denied outcome is not
// caused by the spending limit.
TEST_F(Rt, NoTransferCommitsAfterARevocationReturned) {
    auto a = make_agent();
    grant(a, 100);
    set_mode("testnet_write");
    for (int round = 0; round < 10; ++round) {
        // Lifts the revocation left by the round before, so that the new plan can get as far as
        // approval.
        ASSERT_TRUE(rt->set_local_revocation(a.agent_id, false));
        auto t = run(a, "send 3 zuq to " + STRANGER + " " + transfer_plan(STRANGER, 3));
        ASSERT_EQ(t.state, TaskState::AwaitingApproval) << t.deny_reason.value_or("");
        ASSERT_TRUE(rt->approve(a.agent_id, t.task_id));
        // The revocation lands anywhere from before the worker picks the task up to after it.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 2500));
        ASSERT_TRUE(rt->set_local_revocation(a.agent_id, true));
        // Balance and height are read right after the revocation returned and compared again when
        // the task has settled. The height catches a late commit even if it did not change this
        // balance.
        const int64_t paid_when_revoked = *chain_client->balance(STRANGER);
        const uint64_t height_when_revoked = *chain_client->height();
        auto done = settle(a.agent_id, t.task_id, TaskState::AwaitingApproval);
        EXPECT_EQ(*chain_client->balance(STRANGER), paid_when_revoked) << "round " << round;
        EXPECT_EQ(*chain_client->height(), height_when_revoked) << "round " << round;
        // Both ends are correct, depending on who came first. What is not accepted is a task left
        // in some third state by the race.
        EXPECT_TRUE(done.state == TaskState::Done || done.state == TaskState::Denied) << int(done.state);
    }
}

// The receiver is stopped so that the task made from the message stays in place to be inspected.
// The rest of the test sends altered copies and expects the receiver's inbox to stay at one
// message.
TEST_F(Rt, SignedMessagesAreDeliveredOnceAndCreateTasks) {
    auto a = make_agent();
    auto b = make_agent();
    ASSERT_TRUE(rt->set_status(b.agent_id, model::AgentStatus::Stopped, "agent_stopped"));
    kelvarin_core::json::GenericJson payload = obj({{"instruction", "PLAN: {}"}});
    auto m = rt->send_message(a.agent_id, b.agent_id, model::AgentMessageKind::TaskRequest, payload);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_TRUE(m->message_id.starts_with("msg-"));
    auto inbox = *rt->shared()->store->agent_store(b.agent_id)->load_inbox();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0], *m);
    auto tasks = *rt->list_tasks(b.agent_id);
    ASSERT_EQ(tasks.size(), 1u);
    // The message id becomes the submission key of the task, so one message cannot give rise to
    // two tasks even if it were processed twice.
    EXPECT_EQ(tasks[0].client_idempotency_key, std::optional<std::string>("a2a:" + m->message_id));
    EXPECT_EQ(events(a).back(), "message_sent");
    auto eb = events(b);
    // The message is recorded as received before the task it creates is submitted, so the log
    // reads in order of cause.
    EXPECT_EQ(eb.at(eb.size() - 2), "message_received");
    EXPECT_EQ(eb.back(), "task_submitted");

    const auto& s = *rt->shared();
    // The signature of this message is still valid. It is refused because its id has been seen,
    // which is a separate check.
    EXPECT_EQ(kelvarin_kwp::a2a::deliver(s, *m).error().to_string(),
              "denied: a2a: replayed message " + m->message_id + " refused");
    auto tampered = *kelvarin_kwp::a2a::build_signed(s, a.agent_id, b.agent_id, model::AgentMessageKind::Info, 1);
    // The payload goes from 1 to 2 after signing, so the signature no longer covers what is
    // delivered.
    tampered.payload = 2;
    EXPECT_EQ(kelvarin_kwp::a2a::deliver(s, tampered).error().to_string(),
              "denied: a2a: signature verification failed for message " + tampered.message_id + " from " + a.agent_id +
                  " (forged or tampered)");
    tampered.signature.reset();
    EXPECT_EQ(kelvarin_kwp::a2a::deliver(s, tampered).error().to_string(), "denied: a2a: unsigned message refused");
    auto forged = tampered;
    forged.from = b.agent_id;  // b's key cannot have signed what claims to be from a
    forged.signature = *kelvarin_kwp::a2a::build_signed(s, a.agent_id, b.agent_id, model::AgentMessageKind::Info, 1)->signature;
    EXPECT_EQ(kelvarin_kwp::a2a::deliver(s, forged).error().kind(), KwpErrorKind::Denied);
    // Four deliveries were refused above, and none of them reached the inbox.
    EXPECT_EQ(rt->shared()->store->agent_store(b.agent_id)->load_inbox()->size(), 1u);

    ASSERT_TRUE(rt->shared()->store->agent_store(a.agent_id)->save_capability({std::nullopt, true}));
    EXPECT_EQ(rt->send_message(a.agent_id, b.agent_id, model::AgentMessageKind::Info, 1).error().to_string(),
              "denied: a2a: sender " + a.agent_id + " is locally revoked; messages refused");
    // The sender is still revoked here, yet the answer is about the recipient: the unknown agent
    // is noticed before the revocation is.
    EXPECT_EQ(rt->send_message(a.agent_id, "kelv1gone", model::AgentMessageKind::Info, 1).error().to_string(),
              "not found: agent kelv1gone");

    // The signing bytes: tag, then six length-prefixed parts.
    model::AgentMessage e{"m", "f", "t", model::AgentMessageKind::Info, kelvarin_core::json::GenericJson::object(), 0, {}};
    const std::string bytes = kelvarin_kwp::a2a::signing_bytes(e);
    // The tag takes 11 bytes and six length prefixes of 8 bytes take 48, which makes the 59. The
    // parts add 1, 1, 1, 4, 2 and 1 bytes. The prefixes keep bytes from sliding between
    // neighbouring parts: "ab" with "c" and "a" with "bc" sign differently.
    EXPECT_EQ(bytes.size(), 59u + 1 + 1 + 1 + 4 + 2 + 1);
    // The length is given explicitly because the tag ends in a zero byte, which a plain literal
    // would lose.
    EXPECT_EQ(bytes.substr(0, 11), std::string("kwp-a2a-v1\0", 11));
}

// The reply is built from the task record alone, so no runtime is needed. Without a plan it is
// just a progress line. With one, it lists the steps counted from 1, each with its result or its
// error.
TEST(ChatReply, RendersEachState) {
    model::TaskRecord t;
    t.task_id = "task-1";
    t.instruction = "do";
    auto pending = kelvarin_kwp::chat::render_reply(t);
    EXPECT_EQ(pending.text, "Working (Pending)\u2026");
    EXPECT_TRUE(pending.pending);
    EXPECT_TRUE(pending.plan.is_null());

    t.plan = model::Plan{"", {model::ReadChainStatus{}, model::ReadBalance{"kelv1x"}}, {}};
    t.steps = build_step_records(t.plan->steps, "a", "task-1");
    t.steps[0].result = kelvarin_core::json::GenericJson(std::string(300, 'x'));
    t.steps[1].error = "boom";
    t.state = TaskState::Paused;
    auto paused = kelvarin_kwp::chat::render_reply(t);
    // The 300 characters become 302 with their JSON quotes. The first 240 are kept, the opening
    // quote and 239 letters, and the ellipsis replaces the rest, including the closing quote. The
    // brackets are empty because no pause reason was set.
    EXPECT_EQ(paused.text, "Instruction: do\nPlan hash: " + model::plan_hash(*t.plan) + "\n1. read_chain_status: \"" +
                               std::string(239, 'x') + "\u2026\n2. read_balance: error: boom\nPaused safely (). It can be resumed.");
    EXPECT_FALSE(paused.pending);
    // 238 letters and two quotes are exactly 240, the longest text that is left whole.
    EXPECT_EQ(kelvarin_kwp::chat::compact(kelvarin_core::json::GenericJson(std::string(238, 'y'))).size(), 240u);
    const std::string jp(300, 'a');
    // Starts with a character of several bytes. The check is that the text is shortened, not where
    // the cut falls.
    EXPECT_EQ(kelvarin_kwp::chat::compact(kelvarin_core::json::GenericJson("\u3042" + jp)).find("\u2026") != std::string::npos, true);
    // Pins the length in bytes of the fixed wording, so an edit that changes it has to be made
    // here as well.
    EXPECT_EQ(kelvarin_kwp::chat::AWAITING_APPROVAL_TEXT.size(), 329u);
}

// The mode is saved in the agent's own folder and takes effect on the next run, without reopening
// the runtime. Local, Operator and Byok each lack something here, and each must leave the task
// Paused, so that it can go on once the provider or key is there.
TEST_F(Rt, AccessModeDecidesWhereTheModelCallGoes) {
    auto a = make_agent();
    auto& access = *rt->shared()->llm_access;
    const auto dir = rt->shared()->store->agent_store(a.agent_id)->dir();
    struct Case {
        kelvarin_kwp::llm_access::AccessMode mode;
        std::string pause_start;
    } cases[] = {
        // The registered local server does not answer: the task waits instead of failing.
        {kelvarin_kwp::llm_access::AccessMode::Local, "llm_unavailable: ollama request failed: "},
        // No operator key on this daemon: resolution fails and the task waits.
        {kelvarin_kwp::llm_access::AccessMode::Operator,
         "llm_unavailable: not enabled: operator-provided API is unavailable (no operator key configured on this daemon)"},
        {kelvarin_kwp::llm_access::AccessMode::Byok, "llm_unavailable: not found: no BYOK key registered for owner "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(access.save_agent_config(dir, {c.mode, std::nullopt, std::nullopt}));
        auto t = run(a, "PLAN: {}");
        EXPECT_EQ(t.state, TaskState::Paused);
        // Compared by its start, because what follows depends on the connection error or on the
        // owner's address.
        EXPECT_TRUE(t.pause_reason.value_or("").starts_with(c.pause_start)) << t.pause_reason.value_or("");
    }
    // Calls that never got an answer are not charged against the daily limit.
    EXPECT_EQ(rt->shared()->store->agent_store(a.agent_id)->load_usage()->llm_calls, 0u);
    ASSERT_TRUE(access.save_agent_config(dir, {kelvarin_kwp::llm_access::AccessMode::Inherit, std::nullopt, std::nullopt}));
    auto t = run(a, R"(PLAN: {"steps":[{"action":"read_chain_status"}]})");
    EXPECT_EQ(t.state, TaskState::Done);
    last_event(a, "task_done");
    auto st = rt->shared()->store->agent_store(a.agent_id);
    auto entries = *st->read_audit(10);
    // The search runs over a local copy of the entries, which must outlive the iterator used
    // below.
    auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.event == "llm_response"; });
    ASSERT_NE(it, entries.end());
    std::vector<std::string> keys;
    for (const auto& [k, v] : *it->details.as_object()) keys.push_back(k);
    // The order of the members is part of the check, since the audit hash is taken over the text
    // of the details as written.
    EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "provider", "model", "access_mode", "tokens_in", "tokens_out",
                                              "cost_micros"}));
    EXPECT_EQ(it->details.get("access_mode")->dump(), "\"inherit\"");
    EXPECT_EQ(it->details.get("tokens_out")->dump(), "32");
}
