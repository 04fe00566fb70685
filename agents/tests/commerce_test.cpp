// Paid agent tasks on the in-process chain: digests, offers, escrow funding through the
// custodian, work proofs, settlement, rejection, abort, the expiry sweep and tampered terms.
#include <gtest/gtest.h>

#include "kelvarin_agents/commerce.hpp"
#include "kelvarin_agents/marketplace.hpp"
#include "kelvarin_agents/api.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace kwp_test;
namespace cm = kelvarin_kwp::commerce;
using kelvarin_core::json::GenericJson;
using CS = cm::CommerceState;

// Uses a plain TEST with no fixture, since digests and the stored-task reader are pure functions
// of their input. It first compares digests with each other, then with fixed answers, and last
// reads task records from text. The fixed answers catch a change of encoding that would alter both
// sides of a comparison alike.
TEST(CommerceRecords, DigestsBindTermsArtifactAndEvidence) {
    cm::CommerceTerms t{"kelv1a", "kelv1b", "t\xc3\xa9", "s\x01", "d", 5, 99};
    // Reading terms in another key order gives the same digest.
    auto shuffled = cm::terms_from(*GenericJson::parse(
        R"({"deadline_unix":99,"reward_zuq":5,"deliverable":"d","spec":"s\u0001","title":"t\u00e9","provider":"kelv1b","requester":"kelv1a"})"));
    ASSERT_TRUE(shuffled) << shuffled.error();
    EXPECT_EQ(cm::terms_hash(*shuffled), cm::terms_hash(t));
    EXPECT_NE(cm::terms_hash(t), cm::terms_hash(cm::CommerceTerms{"kelv1a", "kelv1b", "t", "s", "d", 6, 99}));
    const auto d = cm::deliverable_hash("art");
    EXPECT_EQ(d.size(), 64u);
    // Evidence is free JSON whose key order counts: the same two members written the other way
    // round give another proof hash. Whatever stores evidence must therefore keep the order it was
    // given, or a stored proof stops verifying.
    const auto ab = *GenericJson::parse(R"({"a":1,"b":2})"), ba = *GenericJson::parse(R"({"b":2,"a":1})");
    EXPECT_NE(cm::proof_hash("c", "t", d, ab), cm::proof_hash("c", "t", d, ba));
    // The task id is part of the hash, so a proof made for one task does not match another with
    // equal terms, artifact and evidence.
    EXPECT_NE(cm::proof_hash("c", "t", d, ab), cm::proof_hash("c2", "t", d, ab));

    // Known answers from an independent SHA3-256 and JSON writer (Python's hashlib and json):
    // the tags with their zero byte, raw UTF-8 for non-ASCII, \u0001 escaped, DEL and '/' bare.
    const std::string th = "3b06d8a1b4ddf482a79d4d9774b2270f0f4b77929d7e8045f437b178fd55c64c";
    // The proof checks below take these two literals as input rather than freshly computed
    // digests. A change in terms_hash or deliverable_hash then fails its own line and does not
    // spread to the proof answers.
    const std::string dh = "d306ed80c43e512612b1c43653988385ca6ec9dc26ca41287b341b80eb8a48e9";
    EXPECT_EQ(cm::terms_hash(t), th);
    EXPECT_EQ(cm::deliverable_hash("art\xc3\xa9"), dh);
    EXPECT_EQ(cm::proof_hash("commerce-1", th, dh, *GenericJson::parse(R"({"b":1,"a":[1.5,null,"/\u007f"]})")),
              "249e7f1ef6796c35a87227fd528da04dc4b59a51237dfc3253dca81a8d5ad761");
    EXPECT_EQ(cm::proof_hash("commerce-1", th, dh, nullptr), "78cd40151ef6db07a353304e8559f34a00844711fdf905d0e5c397fd23401751");

    // Stored tasks: optional members may be missing, required ones may not, states are exact.
    const std::string base = R"({"commerce_id":"c","terms":{"requester":"a","provider":"b","title":"","spec":"","deliverable":"","reward_zuq":-5,"deadline_unix":1},"terms_hash":"h","state":"offered","history":[],"created_at":1,"updated_at":2})";
    // The base record leaves out escrow_id, proof and outcome, and carries a reward of -5. The
    // reader accepts both: it checks the shape of a record, while the rule that a reward is
    // positive belongs to offer().
    auto ok = cm::task_from(*GenericJson::parse(base));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->terms.reward_zuq, -5);
    EXPECT_EQ(cm::to_json(*ok).get("proof")->dump(), "null");
    std::string no_history = base;
    // 13 is the length of the member with its trailing comma, so the text left is still valid JSON
    // and the error comes from the missing field, not from the parser.
    no_history.replace(no_history.find(R"("history":[],)"), 13, "");
    EXPECT_EQ(cm::task_from(*GenericJson::parse(no_history)).error(), "missing field `history`");
    std::string capital = base;
    capital.replace(capital.find("\"offered\""), 9, "\"Offered\"");
    EXPECT_TRUE(cm::task_from(*GenericJson::parse(capital)).error().starts_with("unknown variant `Offered`, expected one of `offered`"));
}

class Commerce : public RuntimeFixture {
protected:
    // The base set-up comes first because make_agent and fund work on the runtime it opens. The
    // requester gets 1000 and the provider nothing, which the balance checks below rely on. The
    // mode stays read_only, so a test that moves money has to call set_mode before it accepts an
    // offer.
    void SetUp() override {
        RuntimeFixture::SetUp();
        req = make_agent();
        prov = make_agent();
        fund(req.agent_id, 1000);
    }
    cm::CommerceEngine& engine() { return *rt->commerce(); }
    // The default deadline is evaluated again at each call, so it lies an hour after that call and
    // not an hour after the test began.
    cm::CommerceTerms terms(int64_t reward, uint64_t deadline = model::now_unix() + 3600) {
        return {req.agent_id, prov.agent_id, "index", "build an index", "a file", reward, deadline};
    }
    // Takes a task through offer and acceptance, which also funds the escrow. It needs
    // testnet_write mode and a requester holding at least the reward plus 2. The checks are EXPECT
    // because gtest's ASSERT macros return without a value and so cannot be used in a function
    // that returns one.
    cm::CommerceTask funded(int64_t reward) {
        auto t = engine().offer(terms(reward));
        EXPECT_TRUE(t) << t.error().to_string();
        auto a = engine().accept(t->commerce_id, prov.agent_id);
        EXPECT_TRUE(a) << a.error().to_string();
        return *a;
    }
    std::vector<std::string> inbox_kinds(const model::AgentRecord& a) {
        std::vector<std::string> out;
        // The result is held in a local so that the messages outlive the loop that reads them.
        const auto inbox = rt->shared()->store->agent_store(a.agent_id)->load_inbox();
        for (const auto& m : *inbox) out.emplace_back(model::as_str(m.kind));
        return out;
    }
    model::AgentRecord req, prov;
};

TEST_F(Commerce, OfferRefusals) {
    // Each row breaks one rule and keeps to the others, so the text shows which check answered.
    // The row whose deadline is the current second shows that the deadline must lie strictly
    // ahead; time passing before offer() runs cannot turn that row into a valid one.
    struct Case {
        cm::CommerceTerms t;
        std::string text;
    } cases[] = {
        {{req.agent_id, req.agent_id, "", "", "", 5, model::now_unix() + 60}, "invalid: commerce: requester and provider must differ"},
        {terms(0), "invalid: commerce: reward must be positive"},
        {terms(-5), "invalid: commerce: reward must be positive"},
        {terms(5, model::now_unix()), "invalid: commerce: deadline must be in the future"},
        {{req.agent_id, "../x", "", "", "", 5, model::now_unix() + 60}, "not found: commerce: provider ../x is not a registered agent"},
        {terms(999), "denied: commerce: requester balance 1000 cannot fund a 999 ZUQ escrow (incl. fee reserve and funding fee)"},
    };
    for (const auto& c : cases) {
        auto r = engine().offer(c.t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // A refused offer leaves no record behind, so the task file is still empty after all the rows.
    EXPECT_TRUE(engine().store().load_tasks()->empty());
    // The largest reward that 1000 can carry: 998 for the provider, 1 as the reserve for the
    // custodian's later transfer and 1 as the funding fee make exactly 1000. The 999 row above
    // needs 1001 and is refused.
    EXPECT_TRUE(engine().offer(terms(998)));
}

TEST_F(Commerce, AcceptInReadOnlyModeCancelsWithoutMovingMoney) {
    auto t = *engine().offer(terms(10));
    EXPECT_EQ(t.history.at(0).detail, "terms_hash " + t.terms_hash);
    EXPECT_EQ(inbox_kinds(prov), std::vector<std::string>{"task_offer"});
    // The wrong party is turned away before the offer is touched. It is still open afterwards,
    // which is why the provider's own attempt below gets as far as the payment gate.
    EXPECT_EQ(engine().accept(t.commerce_id, req.agent_id).error().to_string(),
              "denied: commerce: only the provider can accept an offer");
    auto r = engine().accept(t.commerce_id, prov.agent_id);
    const std::string gate = "denied: commerce: payments require testnet_write mode (read_only mode moves no funds)";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), gate);
    auto stored = *engine().load_task_checked(t.commerce_id);
    EXPECT_EQ(stored.state, CS::Cancelled);
    EXPECT_EQ(stored.outcome, std::optional<std::string>("funding failed: " + gate));
    EXPECT_EQ(stored.history.back().event, "funding_failed");
    // The task names an escrow id although no escrow record exists: the lookup succeeds and
    // answers with nothing. Code that follows escrow_id has to handle that empty answer and must
    // not take a set id as a sign that money was held.
    EXPECT_TRUE(stored.escrow_id);
    EXPECT_FALSE(*engine().get_escrow(*stored.escrow_id));
    EXPECT_EQ(*chain_client->balance(req.agent_id), 1000);
    // The requester is told of the acceptance even though funding then failed, so this message
    // does not prove that the task is funded. The task's state does.
    EXPECT_EQ(inbox_kinds(req), std::vector<std::string>{"offer_accepted"});
}

TEST_F(Commerce, FundSubmitSettleMovesMoneyOnce) {
    set_mode("testnet_write");
    auto t = funded(100);
    ASSERT_EQ(t.state, CS::Funded);
    auto escrow = **engine().get_escrow(*t.escrow_id);
    EXPECT_EQ(escrow.state, cm::EscrowState::Funded);
    const std::string custodian = (*engine().rail())->custodian();
    // The requester pays 102: the reward of 100, a reserve of 1 for the fee of the later payout,
    // and 1 as the fee of this transfer. The first two parts make up the 101 that the custodian
    // holds.
    EXPECT_EQ(*chain_client->balance(req.agent_id), 1000 - 102);
    EXPECT_EQ(*chain_client->balance(custodian), 101);
    // Spending is booked as the reward alone; the reserve and the fee are not counted in it.
    EXPECT_EQ(rt->shared()->store->agent_store(req.agent_id)->load_usage()->zuq_spent, 100);
    // A second acceptance is refused by the task's state. This matters because acceptance is the
    // step that moves the requester's money.
    EXPECT_EQ(engine().accept(t.commerce_id, prov.agent_id).error().to_string(),
              "denied: commerce: accept refused in state Funded (duplicate accept never funds twice)");

    EXPECT_EQ(engine().submit_work(t.commerce_id, req.agent_id, "x", nullptr).error().to_string(),
              "denied: commerce: only the provider can submit work");
    // The evidence keys are deliberately out of alphabetical order, so a store that sorted them
    // would change the hash and fail the verification below.
    auto s = engine().submit_work(t.commerce_id, prov.agent_id, "the index", *GenericJson::parse(R"({"b":1,"a":2})"));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->proof->proof_hash,
              cm::proof_hash(t.commerce_id, t.terms_hash, cm::deliverable_hash("the index"), s->proof->evidence));
    // The stored proof keeps its evidence order, so it still verifies after a reload.
    EXPECT_TRUE(engine().verify_proof(*engine().load_task_checked(t.commerce_id)));

    auto done = engine().accept_completion(t.commerce_id, req.agent_id);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->state, CS::Settled);
    EXPECT_EQ(*chain_client->balance(prov.agent_id), 100);
    // The release empties the custodian: of the 101 held, 100 go to the provider and the reserve
    // of 1 pays the fee. A remainder here would mean that the reserve and the real fee no longer
    // match.
    EXPECT_EQ(*chain_client->balance(custodian), 0);
    EXPECT_TRUE((**engine().get_escrow(*t.escrow_id)).settled_tx_hash);
    EXPECT_EQ(engine().accept_completion(t.commerce_id, req.agent_id).error().to_string(),
              "denied: commerce: completion acceptance refused in state Settled (settlement happens exactly once)");
    auto kinds = inbox_kinds(prov);
    EXPECT_EQ(kinds.back(), "task_settled");
    EXPECT_EQ(engine().abort(t.commerce_id, req.agent_id, "late").error().to_string(),
              "denied: commerce: abort refused in terminal state Settled");
}

TEST_F(Commerce, AcceptanceAfterALostSaveReusesTheFundedEscrow) {
    set_mode("testnet_write");
    auto t = funded(30);
    const std::string custodian = (*engine().rail())->custodian();
    // As if the task's save had failed after the funding: the stored task still reads offered.
    auto raw = *engine().store().load_tasks();
    // Just the state and the escrow id are set back. The terms and their hash stay as they were,
    // so the tamper check still passes, and the escrow record is untouched. As the task no longer
    // names its escrow, acceptance has to find it through the escrow records.
    raw[0].insert("state", "offered");
    raw[0].insert("escrow_id", nullptr);
    ASSERT_TRUE(engine().store().save_tasks(raw));
    // No money moves now, so the gates do not stand between the task and its funded escrow.
    set_mode("read_only");
    auto again = engine().accept(t.commerce_id, prov.agent_id);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->escrow_id, t.escrow_id);
    // Still 30 + 1. A second funding would have left 62 here and a second record in the escrow
    // file.
    EXPECT_EQ(*chain_client->balance(custodian), 31);
    EXPECT_EQ(engine().store().load_escrows()->size(), 1u);
}

TEST_F(Commerce, EvidenceTooDeepForTheTaskFileIsRefusedBeforeAnyChange) {
    set_mode("testnet_write");
    auto t = funded(10);
    // Builds arrays nested to the given depth: two levels give [[]]. The parser itself takes 125
    // levels, so the refusal below comes from the engine's own limit. In the task file the
    // evidence sits deeper still, inside the list, the task and its proof.
    auto nested = [](size_t levels) { return *GenericJson::parse(std::string(levels, '[') + std::string(levels, ']')); };
    auto deep = engine().submit_work(t.commerce_id, prov.agent_id, "w", nested(125));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "invalid: commerce: evidence nests more than 124 levels of arrays and objects");
    // The refusal comes before the state changes, so the same task can take the 124-level evidence
    // next.
    EXPECT_EQ(engine().load_task_checked(t.commerce_id)->state, CS::Funded);
    // The deepest evidence the file can hold is stored, read back and verified.
    ASSERT_TRUE(engine().submit_work(t.commerce_id, prov.agent_id, "w", nested(124)));
    auto stored = engine().load_task_checked(t.commerce_id);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_TRUE(engine().verify_proof(*stored));
}

TEST_F(Commerce, RejectedWorkCanBeRefundedAndTheSweepRefundsExpiredTasks) {
    set_mode("testnet_write");
    auto t = funded(50);
    ASSERT_TRUE(engine().submit_work(t.commerce_id, prov.agent_id, "draft", nullptr));
    auto back = engine().reject_completion(t.commerce_id, req.agent_id, "incomplete");
    ASSERT_TRUE(back) << back.error().to_string();
    // Rejection takes the task back to Funded and drops the proof, but moves no money: the escrow
    // stays with the custodian. From here the abort below can still refund it.
    EXPECT_EQ(back->state, CS::Funded);
    EXPECT_FALSE(back->proof);
    EXPECT_EQ(engine().abort(t.commerce_id, "kelv1stranger", "x").error().to_string(),
              "denied: commerce: only a party to the task can abort it");
    // The provider may abort as well as the requester, and the money goes back to the requester
    // whoever asks.
    auto refunded = engine().abort(t.commerce_id, prov.agent_id, "cannot finish");
    ASSERT_TRUE(refunded) << refunded.error().to_string();
    EXPECT_EQ(refunded->state, CS::Refunded);
    EXPECT_EQ(refunded->outcome, std::optional<std::string>("cannot finish"));
    // Funding took 52 and the refund returned 50. The 2 that are missing are the funding fee and
    // the reserve, which paid the fee of the refund.
    EXPECT_EQ(*chain_client->balance(req.agent_id), 1000 - 2);

    // A funded task past its deadline is refunded by the sweep; an offered one is left alone.
    // The deadline leaves a loaded machine a minute to get from the offer to the first sweep.
    const auto deadline = model::now_unix() + 60;
    auto soon = *engine().offer(terms(20, deadline));
    ASSERT_TRUE(engine().accept(soon.commerce_id, prov.agent_id));
    // Has the same reward and deadline as the accepted task, so the state is the one difference
    // that decides which of them the sweep refunds.
    auto offered = *engine().offer(terms(20, deadline));
    // The sweep takes the time as an argument, so both sides of the deadline are tested without
    // waiting: one second before it nothing is refunded, ten seconds after it one task is.
    EXPECT_EQ(*engine().sweep_expired_at(deadline - 1), 0u);
    EXPECT_EQ(*engine().sweep_expired_at(deadline + 10), 1u);
    EXPECT_EQ(engine().load_task_checked(soon.commerce_id)->state, CS::Refunded);
    EXPECT_EQ(engine().load_task_checked(soon.commerce_id)->outcome,
              std::optional<std::string>("deadline expired without submission"));
    EXPECT_EQ(engine().load_task_checked(offered.commerce_id)->state, CS::Offered);
}

// Runs in read_only mode on purpose: cancelling an offer that was not accepted moves no money, so
// the payment gate does not apply. The empty reason is replaced by "aborted" in both the outcome
// and the history, which keeps either from being blank.
TEST_F(Commerce, AbortWithoutAReasonCancelsAnOfferAsAborted) {
    auto t = *engine().offer(terms(10));
    auto r = engine().abort(t.commerce_id, req.agent_id, "");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->state, CS::Cancelled);
    EXPECT_EQ(r->outcome, std::optional<std::string>("aborted"));
    EXPECT_EQ(r->history.back().event, "cancelled");
    EXPECT_EQ(r->history.back().detail, "aborted");
    // No escrow id here, unlike an offer cancelled because its funding failed: the id is given
    // during acceptance, which this task did not reach.
    EXPECT_FALSE(r->escrow_id);
    EXPECT_EQ(inbox_kinds(prov), std::vector<std::string>{"task_offer"});  // a cancelled offer sends nothing
    EXPECT_EQ(last_event(prov, "commerce_cancelled"), "commerce_cancelled");
}

TEST_F(Commerce, GatesAndForgedProofsStopSettlement) {
    set_mode("testnet_write");
    auto st = *rt->shared()->store->agent_store(req.agent_id);
    ASSERT_TRUE(st.save_capability(store::KwpCapability{30, false}));
    auto t = *engine().offer(terms(31));
    // The cap is compared with the reward alone, 31 against 30, without the reserve and the fee.
    // That matches the way spending is booked.
    EXPECT_EQ(engine().accept(t.commerce_id, prov.agent_id).error().to_string(),
              "budget exceeded: commerce: funding 31 ZUQ would exceed the payer's daily cap 30 (already spent 0)");
    ASSERT_TRUE(st.save_capability(store::KwpCapability{}));

    auto f = funded(10);
    // submit_work takes the claim about a contract as it comes. The claim is looked up on the
    // chain when the requester accepts the completion, so the refusal appears there and stops the
    // payout.
    ASSERT_TRUE(engine().submit_work(f.commerce_id, prov.agent_id, "work",
                                     *GenericJson::parse(R"({"kind":"tavro_contract","contract_address":"kelv1none","code_hash":"ab"})")));
    EXPECT_EQ(engine().accept_completion(f.commerce_id, req.agent_id).error().to_string(),
              "denied: commerce: claimed contract kelv1none does not exist on the testnet");

    // Terms edited on disk freeze the task, and both parties' audit logs record it.
    auto raw = *engine().store().load_tasks();
    // The file holds two tasks by now, the one refused for the cap and the funded one, so the
    // record is picked by its id. The reward goes from 10 to 1 while the stored terms_hash stays,
    // and this mismatch is what gives the edit away.
    for (auto& v : raw)
        if (*v.get("commerce_id")->as_string() == f.commerce_id) v.get_mut("terms")->insert("reward_zuq", GenericJson(int64_t(1)));
    ASSERT_TRUE(engine().store().save_tasks(raw));
    auto frozen = engine().accept_completion(f.commerce_id, req.agent_id);
    ASSERT_FALSE(frozen);
    // The same call failed on the missing contract a moment ago and now fails on the terms, so the
    // terms are compared with their hash before the evidence is looked at.
    EXPECT_TRUE(frozen.error().to_string().starts_with("denied: commerce: stored terms for " + f.commerce_id));
    EXPECT_EQ(last_event(prov, "commerce_terms_tamper_detected"), "commerce_terms_tamper_detected");
}

TEST_F(Commerce, RailRefusesWhatTheCustodianCannotCover) {
    set_mode("testnet_write");
    auto rail = *engine().rail();
    // Talks to the rail directly, past the engine's checks on offers and acceptance, to show that
    // the rail checks the balance for itself: 999 plus the reserve and the fee is 1001, one more
    // than the requester has.
    cm::EscrowRecord e{"esc-1", req.agent_id, prov.agent_id, 999, "c", cm::EscrowState::Created, 1, {}, {}, {}, {}};
    auto r = rail->create_escrow(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "denied: escrow fund: insufficient funds in " + req.agent_id +
                                         " (balance 1000, need 1001 incl. fee)");
    auto stored = **rail->get("esc-1");
    EXPECT_EQ(stored.state, cm::EscrowState::Created);
    // With no pending hash on the record, a later reconcile has no transfer to look for. The
    // record itself stays as Created.
    EXPECT_FALSE(stored.pending_tx_hash);
    EXPECT_EQ(rail->release("esc-1").error().to_string(),
              "denied: escrow release refused: escrow is Created, only a funded escrow can be released");
    // Cancelling twice succeeds, and so does a refund after it, which leaves the record as
    // Refunded although the escrow was not funded. Recovery can therefore repeat these steps
    // without first finding out how far an earlier run came.
    ASSERT_TRUE(rail->cancel("esc-1"));
    ASSERT_TRUE(rail->cancel("esc-1"));
    ASSERT_TRUE(rail->refund("esc-1"));
    EXPECT_EQ((**rail->get("esc-1")).state, cm::EscrowState::Refunded);
    EXPECT_EQ(rail->refund("esc-2").error().to_string(), "not found: escrow esc-2");
    // A write-ahead whose transfer never reached the chain is cleared at reconciliation.
    cm::EscrowRecord pending{"esc-3", req.agent_id, prov.agent_id, 5, "c", cm::EscrowState::Created, 1, {}, {},
                             std::string("fund"), std::string(64, 'a')};
    ASSERT_TRUE(rail->upsert(pending));
    // One record was changed: esc-1 has no write-ahead left, and esc-3 names a transfer the chain
    // does not know. Clearing it leaves the state at Created, since no money was taken.
    EXPECT_EQ(*rail->reconcile(), 1u);
    EXPECT_FALSE((**rail->get("esc-3")).pending_op);
    EXPECT_EQ((**rail->get("esc-3")).state, cm::EscrowState::Created);
}

TEST_F(Commerce, RatingsOfASettledTaskMakeTheTrustScore) {
    set_mode("testnet_write");
    auto t = funded(10);
    EXPECT_EQ(engine().rate(t.commerce_id, req.agent_id, 5, "").error().to_string(),
              "denied: commerce: ratings require a settled task (state is Funded)");
    ASSERT_TRUE(engine().submit_work(t.commerce_id, prov.agent_id, "w", nullptr));
    ASSERT_TRUE(engine().accept_completion(t.commerce_id, req.agent_id));
    EXPECT_EQ(engine().rate(t.commerce_id, "kelv1x", 5, "").error().to_string(),
              "denied: commerce: only a party to the task can rate it");
    EXPECT_EQ(engine().rate(t.commerce_id, req.agent_id, 0, "").error().to_string(), "invalid: commerce: score must be 1..=5");
    auto r = engine().rate(t.commerce_id, req.agent_id, 5, "great");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->ratee, prov.agent_id);
    // The limit of one rating per task holds for each rater, not for the task: the provider can
    // still rate the requester below.
    EXPECT_EQ(engine().rate(t.commerce_id, req.agent_id, 4, "").error().to_string(),
              "denied: commerce: duplicate rating for this task refused");
    ASSERT_TRUE(engine().rate(t.commerce_id, prov.agent_id, 1, ""));
    auto trust = *engine().trust_score(prov.agent_id);
    // With one rating, the trust score lies a quarter of the way from the neutral 3.0 to that
    // rating: 5 gives 3 + 2/4 = 3.5, and the 1 given to the requester gives 3 - 2/4 = 2.5. A
    // single rating thus cannot push an agent to either end of the scale.
    EXPECT_EQ(cm::to_json(trust).dump(),
              R"({"agent_id":")" + prov.agent_id + R"(","ratings":1,"average":5.0,"trust_score":3.5})");
    EXPECT_EQ(engine().trust_score(req.agent_id)->trust_score, 2.5);
    // An id without ratings, even an unknown one, gets the neutral 3.0 and not an error.
    EXPECT_EQ(engine().trust_score("kelv1none")->trust_score, 3.0);
}

TEST_F(Commerce, ListingsArePublishedSearchedOrderedAndUnlisted) {
    auto& m = *rt->marketplace();
    namespace mk = kelvarin_kwp::marketplace;
    struct Bad {
        mk::ListingInput in;
        std::string text;
    } bad[] = {
        {{" ", "", {"x"}, "d", {}, 5}, "invalid: marketplace: listing title must not be empty"},
        {{"t", "", {"x"}, "\n", {}, 5}, "invalid: marketplace: listing deliverable must not be empty"},
        {{"t", "", {"x"}, "d", {}, 0}, "invalid: marketplace: price must be a positive ZUQ amount"},
        {{"t", "", {" "}, "d", {}, 5}, "invalid: marketplace: at least one capability tag is required"},
    };
    // Blank counts as empty: a title of one space, a deliverable of one newline and a tag of one
    // space are refused like missing ones.
    for (const auto& b : bad) EXPECT_EQ(m.publish(prov.agent_id, b.in).error().to_string(), b.text);
    EXPECT_EQ(m.publish("..", {"t", "", {"x"}, "d", {}, 5}).error().to_string(), "not found: agent .. is not registered");

    auto cheap = *m.publish(prov.agent_id, {"Audit", "Contract review", {"audit", "tavro"}, "report", {}, 40});
    auto dear = *m.publish(req.agent_id, {"Index", "Chain index", {"index"}, "file", {}, 90});
    auto all = *m.search({});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].listing.listing_id, cheap.listing_id);  // equal trust: lower price first
    // The free text ignores case and also looks in the description, where it finds "Contract
    // review". The capability filter on the next line compares tags exactly, so "Audit" does not
    // find the tag "audit".
    EXPECT_EQ(m.search({std::nullopt, std::nullopt, std::string("CONTRACT"), std::nullopt, std::nullopt})->size(), 1u);
    EXPECT_EQ(m.search({std::nullopt, std::nullopt, std::nullopt, std::string("Audit"), std::nullopt})->size(), 0u);
    EXPECT_EQ(m.search({int64_t(50), std::nullopt, std::nullopt, std::nullopt, std::nullopt})->size(), 1u);
    // An unrated agent stands at 3.0, so a minimum trust of 3.1 hides both listings.
    EXPECT_EQ(m.search({std::nullopt, 3.1, std::nullopt, std::nullopt, std::nullopt})->size(), 0u);

    EXPECT_EQ(m.order(cheap.listing_id, prov.agent_id, "", model::now_unix() + 60).error().to_string(),
              "invalid: marketplace: an agent cannot order its own listing");
    // A blank spec in an order falls back to the listing's description. The price comes from the
    // listing, so the buyer has no say in it.
    auto task = m.order(cheap.listing_id, req.agent_id, "  ", model::now_unix() + 60);
    ASSERT_TRUE(task) << task.error().to_string();
    EXPECT_EQ(task->terms.spec, "Contract review");
    EXPECT_EQ(task->terms.reward_zuq, 40);

    EXPECT_EQ(m.remove(cheap.listing_id, req.agent_id, false).error().to_string(),
              "denied: marketplace: only the offering agent can unlist its listing");
    // With false the listing is unlisted but kept: search drops it and orders are refused, yet its
    // id can be published again below. With true the record is deleted, and looking it up answers
    // not found.
    ASSERT_TRUE(m.remove(cheap.listing_id, prov.agent_id, false));
    EXPECT_EQ(m.search({})->size(), 1u);
    EXPECT_EQ(m.order(cheap.listing_id, req.agent_id, "", model::now_unix() + 60).error().to_string(),
              "denied: marketplace: listing is not published (unlisted or removed)");
    // Publishing with an existing id replaces the contents and puts the listing back on sale under
    // the same id and creation time. The provider therefore still has one listing at the end, not
    // two.
    auto again = *m.publish(prov.agent_id, {"Audit v2", "", {"audit"}, "report", cheap.listing_id, 45});
    EXPECT_EQ(again.listing_id, cheap.listing_id);
    EXPECT_EQ(again.created_at, cheap.created_at);
    ASSERT_TRUE(m.remove(dear.listing_id, req.agent_id, true));
    EXPECT_EQ(m.get(dear.listing_id).error().to_string(), "not found: listing " + dear.listing_id);
    EXPECT_EQ(m.list_for_agent(prov.agent_id)->size(), 1u);
}

TEST_F(Commerce, TaskListAnswersRecordsAndRefusesAFileThatDoesNotRead) {
    auto router = kelvarin_kwp::api::router(rt);
    auto list = [&] { return router.dispatch({"GET", "/api/kwp/commerce/tasks", std::nullopt, ""}); };
    EXPECT_EQ(list().body, "[]");
    // A task stored by hand with its keys out of order and its optional members missing.
    const std::string terms = R"({"requester":"a","provider":"b","title":"","spec":"","deliverable":"","reward_zuq":1,"deadline_unix":1})";
    const std::string task = R"({"updated_at":2,"created_at":1,"history":[],"state":"offered","terms_hash":"h","terms":)" +
                             terms + R"(,"commerce_id":"c","extra":1})";
    const auto file = engine().store().dir() / "tasks.json";
    ASSERT_TRUE(store::atomic_write(file, "[" + task + "]"));
    auto ok = list();
    ASSERT_EQ(ok.status, 200) << ok.body;
    // The answer is rebuilt from the parsed record and is not the file's text: keys come in a
    // fixed order, missing optional members appear as null, and the unknown member "extra" is
    // gone.
    EXPECT_EQ(ok.body, R"([{"commerce_id":"c","terms":)" + terms +
                           R"(,"terms_hash":"h","state":"offered","escrow_id":null,"proof":null,"outcome":null,"history":[],"created_at":1,"updated_at":2}])");
    // One entry that does not read fails the list as a whole, as every other load of the file.
    std::string broken = task;
    broken.replace(broken.find(R"("history":[],)"), 13, "");
    ASSERT_TRUE(store::atomic_write(file, "[" + task + "," + broken + "]"));
    auto bad = list();
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"invalid: json: missing field `history`"})");
}

TEST_F(Commerce, SearchFoldsCaseBeyondAsciiAndFailsOnATaskFileThatDoesNotRead) {
    auto& m = *rt->marketplace();
    // The literal is split after the escape because a \x escape takes every hex digit that
    // follows, and the C of COLE is one. The same holds below before "cole" and before the E that
    // ends STRASSE's capital form.
    ASSERT_TRUE(m.publish(prov.agent_id, {"\xc3\x89" "COLE \xce\x9e", "", {"x"}, "d", {}, 5}));  // "ÉCOLE Ξ"
    auto q = [&](std::string text) {
        return m.search({std::nullopt, std::nullopt, std::move(text), std::nullopt, std::nullopt});
    };
    EXPECT_EQ(q("\xc3\xa9" "cole \xce\xbe")->size(), 1u);  // "école ξ"
    // Folding case does not strip accents, so a plain e does not find é.
    EXPECT_EQ(q("ecole")->size(), 0u);
    // Contextual and one-to-many mappings: final sigma, dotted capital I, capital sharp s.
    ASSERT_TRUE(m.publish(prov.agent_id, {"\xce\xa3\xce\x91\xce\xa3", "", {"x"}, "d", {}, 5}));  // "ΣΑΣ"
    ASSERT_TRUE(m.publish(prov.agent_id, {"\xc4\xb0stanbul", "", {"x"}, "d", {}, 5}));  // "İstanbul"
    ASSERT_TRUE(m.publish(prov.agent_id, {"STRA\xe1\xba\x9e" "E", "", {"x"}, "d", {}, 5}));  // "STRAẞE"
    struct Case {
        std::string q;
        size_t found;
    } cases[] = {
        {"\xcf\x83\xce\xb1\xcf\x82", 1},          // "σας"
        {"\xce\xa3\xce\x91\xce\xa3", 1},          // "ΣΑΣ"
        {"i\xcc\x87stanbul", 1},                     // "i̇stanbul"
        {"\xc4\xb0STANBUL", 1},                      // "İSTANBUL"
        {"stra\xc3\x9f" "e", 1},                     // "straße"
        {"\xcf\x83\xce\xb1\xcf\x83", 0},          // "σασ": a final sigma is not a medial one
    };
    for (const auto& c : cases) EXPECT_EQ(q(c.q)->size(), c.found) << c.q;
    // The settled count reads the task file like every other load: a broken entry fails it.
    ASSERT_TRUE(store::atomic_write(engine().store().dir() / "tasks.json", R"([{"commerce_id":"c"}])"));
    // Even an empty text, which asks for no filtering, needs the settled counts from the task
    // file, so the whole search fails when that file does not read.
    auto broken = q("");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(), "invalid: json: missing field `terms`");
    // The status answer counts nothing from a task file that does not read.
    auto status = *GenericJson::parse(kelvarin_kwp::api::router(rt).dispatch({"GET", "/api/kwp/status", std::nullopt, ""}).body);
    EXPECT_EQ(status.get("commerce")->dump(), R"({"tasks":0,"settled":0})");
    // The four listings published above still exist, yet the count is 0 while the task file cannot
    // be read. A zero in the status answer is therefore no proof that there is nothing to count.
    EXPECT_EQ(status.get("marketplace")->get("published_listings")->dump(), "0");
}

TEST_F(Commerce, RequestBodiesAndTheSearchQueryAreRefusedWithTheirPlaceAndStatus) {
    auto router = kelvarin_kwp::api::router(rt);
    // The agents, tasks and listings named here do not exist, yet the answers speak of the body:
    // it is checked before anything is looked up. A wrong shape gives 422, text left over gives
    // 400. For the order ["r"], element 0 is given, element 1 has a default and element 2 is
    // required, hence "invalid length 2".
    struct Case {
        std::string target, body;
        int status;
        std::string prefix;
    } cases[] = {
        {"/api/kwp/commerce/tasks",
         R"({"requester":"a","provider":"b","title":"","spec":"","deliverable":"","reward_zuq":"5","deadline_unix":1})", 422,
         R"(Failed to deserialize the JSON body into the target type: reward_zuq: invalid type: string "5", expected i64)"},
        {"/api/kwp/marketplace/listings", R"({"agent":"a","title":"t","capabilities":["x",1],"price_zuq":1,"deliverable":"d"})",
         422, "Failed to deserialize the JSON body into the target type: capabilities[1]: invalid type: integer `1`, expected a string"},
        {"/api/kwp/commerce/tasks/c/rate", R"({"agent":"a","score":-1})", 422,
         "Failed to deserialize the JSON body into the target type: score: invalid value: integer `-1`, expected u8"},
        {"/api/kwp/commerce/tasks/c/accept", "[]", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct ActorReq with 1 element"},
        // Positional forms: a defaulted field may be left out, the first missing required one is named.
        {"/api/kwp/marketplace/listings/l/order", R"(["r"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct OrderReq with 3 elements"},
        {"/api/kwp/marketplace/listings", R"(["a"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct PublishListingReq with 7 elements"},
        {"/api/kwp/commerce/tasks/c/accept", R"(["a","b"])", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto r = router.dispatch({"POST", c.target, std::string("application/json"), c.body});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    }
    // The prices probe the ends of a signed 64-bit integer: its minimum is accepted, and one step
    // past either end is refused with its own message. %2B decodes to a plus sign, which numbers
    // may carry, while a bare + becomes a blank, which is not trimmed. Hexadecimal floats are
    // refused although C's strtod would take them, and unknown keys are ignored.
    struct Query {
        std::string query;
        std::string answer;  // empty: accepted
    } queries[] = {
        {"max_price=", "max_price: cannot parse integer from empty string"},
        {"max_price=%2B5", ""},
        {"max_price=-", "max_price: invalid digit found in string"},
        {"max_price=9223372036854775808", "max_price: number too large to fit in target type"},
        {"max_price=-9223372036854775809", "max_price: number too small to fit in target type"},
        {"max_price=-9223372036854775808", ""},
        {"min_trust=1e-1&zzz=1", ""},
        {"min_trust=.5", ""},
        {"min_trust=0x1p1", "min_trust: invalid float literal"},
        {"min_trust=%2B1", ""},
        {"min_trust=+1", "min_trust: invalid float literal"},  // a form '+' is a blank
        {"min_trust=e5", "min_trust: invalid float literal"},
        {"capability=a&capability=a", "duplicate field `capability`"},
        {"q=%FF", ""},
    };
    for (const auto& q : queries) {
        auto r = router.dispatch({"GET", "/api/kwp/marketplace/listings?" + q.query, std::nullopt, ""});
        if (q.answer.empty()) {
            EXPECT_EQ(r.status, 200) << q.query << ": " << r.body;
        } else {
            EXPECT_EQ(r.status, 400) << q.query;
            EXPECT_EQ(r.body, "Failed to deserialize query string: " + q.answer) << q.query;
        }
    }
}

TEST_F(Commerce, EndpointsCarryTheLifecycle) {
    set_mode("testnet_write");
    auto router = kelvarin_kwp::api::router(rt);
    auto call = [&](std::string method, std::string target, std::string body = "") {
        return router.dispatch({std::move(method), std::move(target), std::string("application/json"), std::move(body)});
    };
    const std::string offer = R"({"requester":")" + req.agent_id + R"(","provider":")" + prov.agent_id +
                              R"(","title":"t","spec":"s","deliverable":"d","reward_zuq":7,"deadline_unix":)" +
                              std::to_string(model::now_unix() + 600) + "}";
    auto made = call("POST", "/api/kwp/commerce/tasks", offer);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = *GenericJson::parse(made.body)->get("commerce_id")->as_string();
    // A body without the agent fails as 422 before the task is looked at, and the wrong party gets
    // 403. Both leave the offer open for the provider's call that follows.
    EXPECT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/accept", "{}").status, 422);
    EXPECT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/accept", R"({"agent":")" + req.agent_id + R"("})").status, 403);
    ASSERT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/accept", R"({"agent":")" + prov.agent_id + R"("})").status, 200);
    auto view = *GenericJson::parse(call("GET", "/api/kwp/commerce/tasks/" + id).body);
    EXPECT_EQ(*view.get("escrow")->get("state")->as_string(), "funded");
    ASSERT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/submit",
                   R"({"agent":")" + prov.agent_id + R"(","artifact":"a","evidence":{"z":1,"a":[1.5]}})")
                  .status,
              200);
    auto settled = call("POST", "/api/kwp/commerce/tasks/" + id + "/accept-completion", R"({"agent":")" + req.agent_id + R"("})");
    ASSERT_EQ(settled.status, 200) << settled.body;
    // 300 does not fit the 8-bit score, so the body is refused before a rating is stored. The
    // requester's one rating is still unused and succeeds on the next line.
    EXPECT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/rate", R"({"agent":")" + req.agent_id + R"(","score":300})").status, 422);
    EXPECT_EQ(call("POST", "/api/kwp/commerce/tasks/" + id + "/rate", R"({"agent":")" + req.agent_id + R"(","score":4})").status, 200);
    EXPECT_EQ(call("GET", "/api/kwp/agents/" + prov.agent_id + "/trust").body,
              R"({"agent_id":")" + prov.agent_id + R"(","ratings":1,"average":4.0,"trust_score":3.25})");
    EXPECT_EQ(call("GET", "/api/kwp/commerce/tasks/commerce-0").status, 404);
    EXPECT_EQ(call("POST", "/api/kwp/commerce/sweep-expired").body, R"({"refunded":0})");
    auto pub = call("POST", "/api/kwp/marketplace/listings",
                    R"({"agent":")" + prov.agent_id + R"(","title":"T","capabilities":["c"],"price_zuq":3,"deliverable":"d"})");
    ASSERT_EQ(pub.status, 200) << pub.body;
    auto found = *GenericJson::parse(call("GET", "/api/kwp/marketplace/listings?capability=c&max_price=3").body);
    EXPECT_EQ(found.get("count")->dump(), "1");
    // The count comes from the task settled earlier in this test, so these steps have to stay in
    // this order.
    EXPECT_EQ(found.get("items")->as_array()->at(0).get("settled_as_provider")->dump(), "1");
    EXPECT_EQ(call("GET", "/api/kwp/marketplace/listings?max_price=x").status, 400);
    auto status = *GenericJson::parse(call("GET", "/api/kwp/status").body);
    EXPECT_EQ(status.get("commerce")->dump(), R"({"tasks":1,"settled":1})");
    EXPECT_EQ(status.get("marketplace")->get("published_listings")->dump(), "1");

    // Ordering, unlisting and removing a listing: the order becomes an offer at the listing's
    // price, and an unlisted listing takes no more orders.
    const std::string listing = *GenericJson::parse(pub.body)->get("listing_id")->as_string();
    const std::string lbase = "/api/kwp/marketplace/listings/" + listing;
    const std::string order = R"({"requester":")" + req.agent_id + R"(","deadline_unix":)" +
                              std::to_string(model::now_unix() + 600) + "}";
    auto ordered = call("POST", lbase + "/order", order);
    ASSERT_EQ(ordered.status, 200) << ordered.body;
    auto task = *GenericJson::parse(ordered.body);
    EXPECT_EQ(*task.get("state")->as_string(), "offered");
    EXPECT_EQ(task.get("terms")->get("reward_zuq")->dump(), "3");
    EXPECT_EQ(*task.get("terms")->get("provider")->as_string(), prov.agent_id);
    EXPECT_EQ(call("POST", lbase + "/unlist", R"({"agent":")" + req.agent_id + R"("})").status, 403);
    auto unlisted = call("POST", lbase + "/unlist", R"({"agent":")" + prov.agent_id + R"("})");
    ASSERT_EQ(unlisted.status, 200) << unlisted.body;
    EXPECT_EQ(*GenericJson::parse(unlisted.body)->get("status")->as_string(), "unlisted");
    // Repeats the very body that was accepted before, so the listing's status is the one thing
    // that can cause the refusal.
    EXPECT_EQ(call("POST", lbase + "/order", order).status, 403);
    EXPECT_EQ(call("POST", lbase + "/remove", R"({"agent":")" + prov.agent_id + R"("})").body,
              R"({"removed":")" + listing + R"("})");
    EXPECT_EQ(call("GET", lbase).status, 404);
}

}  // namespace
