// Paid tasks stopped at every point where escrow money moves: funding, release and refund, each
// before the transfer is sent, after it landed but before the rail heard of it, and after the
// rail recorded it but before the task was saved. Whatever the parties do next, every account and
// the custodian end where the task's outcome says, and only fees leave the three accounts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>

#include "kelvarin_agents/commerce.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace kwp_test;
namespace cm = kelvarin_kwp::commerce;
using CS = cm::CommerceState;
using kelvarin_kwp::error::Result;

// Thrown where the daemon would have died: everything on disk and on the chain stays as it is.
struct Killed {};

// The daemon's chain with a kill point in front of it: before the next transfer is sent (the
// escrow's write-ahead is on disk) or right after it landed (the rail never hears the answer).
class KillableChain final : public chain::ChainClient {
public:
    // SigkillAfterLanding kills the whole process for real, after writing the landed
    // transaction to `landed_tx_file` for the parent, whose copy of the chain never saw it.
    enum class Point { None, BeforeSend, AfterLanding, SigkillAfterLanding };
    explicit KillableChain(std::shared_ptr<chain::ChainClient> inner) : inner_(std::move(inner)) {}
    void arm(Point p, std::string landed_tx_file = "") {
        point_ = p;
        landed_tx_file_ = std::move(landed_tx_file);
    }
    void delay_submit(std::chrono::milliseconds d) { submit_delay_ = d; }

    Result<uint64_t> height() const override { return inner_->height(); }
    Result<Json> state_snapshot() const override { return inner_->state_snapshot(); }
    Result<int64_t> balance(std::string_view a) const override { return inner_->balance(a); }
    Result<uint64_t> nonce(std::string_view a) const override { return inner_->nonce(a); }
    Result<std::optional<kelvarin_kwp::capability::GrantView>> grant(std::string_view a) const override {
        return inner_->grant(a);
    }
    Result<Json> contracts_snapshot() const override { return inner_->contracts_snapshot(); }
    Result<void> simulate(const Json& tx) const override {
        if (Point p = Point::BeforeSend; point_.compare_exchange_strong(p, Point::None)) throw Killed{};
        return inner_->simulate(tx);
    }
    Result<std::optional<uint64_t>> find_tx(std::string_view h) const override { return inner_->find_tx(h); }
    Result<std::vector<chain::TxHistoryEntry>> tx_history(std::string_view a, size_t limit) const override {
        return inner_->tx_history(a, limit);
    }
    Result<chain::ChainStats> chain_stats() const override { return inner_->chain_stats(); }
    Result<chain::SubmitOutcome> submit(const Json& tx) override {
        if (submit_delay_.count() > 0) std::this_thread::sleep_for(submit_delay_);
        auto out = inner_->submit(tx);
        if (Point p = Point::AfterLanding; point_.compare_exchange_strong(p, Point::None)) throw Killed{};
        if (point_ == Point::SigkillAfterLanding) {
            std::ofstream(landed_tx_file_) << tx.canonical();
            ::raise(SIGKILL);
        }
        return out;
    }
    Result<kelvarin_core::json::GenericJson> context_summary(std::string_view a) const override {
        return inner_->context_summary(a);
    }

private:
    std::shared_ptr<chain::ChainClient> inner_;
    mutable std::atomic<Point> point_{Point::None};
    std::chrono::milliseconds submit_delay_{0};
    std::string landed_tx_file_;
};

using KP = KillableChain::Point;

class CommerceCrash : public RuntimeFixture {
protected:
    static constexpr int64_t START = 1000, REWARD = 30;
    void SetUp() override {
        RuntimeFixture::SetUp();
        killable = std::make_shared<KillableChain>(chain_client);
        restart();
        req = make_agent();
        prov = make_agent();
        fund(req.agent_id, START);
        set_mode("testnet_write");
    }
    // A stop and a start of the daemon: the runtime is dropped and opened again on the same data
    // directory and chain, which runs the start-up recovery.
    void restart() {
        rt.reset();
        auto r = Runtime::open_with_providers(root, PASS, killable, mock_registry(), llm::LlmBudget{});
        ASSERT_TRUE(r) << r.error().to_string();
        rt = *r;
    }
    cm::CommerceEngine& engine() { return *rt->commerce(); }
    std::string offer() {
        auto t = engine().offer({req.agent_id, prov.agent_id, "index", "build an index", "a file", REWARD,
                                 model::now_unix() + 3600});
        EXPECT_TRUE(t) << t.error().to_string();
        return t->commerce_id;
    }
    int64_t balance(const std::string& a) { return *chain_client->balance(a); }
    std::string custodian() { return (*engine().rail())->custodian(); }
    // Runs `step` with a kill armed on the chain (or at a named point of the engine); answers
    // whether it was killed.
    template <class F>
    bool killed_during(KP chain_point, std::string engine_point, F step) {
        killable->arm(chain_point);
        engine().set_fault_hook([engine_point](std::string_view p) {
            if (!engine_point.empty() && p == engine_point) throw Killed{};
        });
        bool killed = false;
        try {
            step();
        } catch (const Killed&) {
            killed = true;
        }
        killable->arm(KP::None);
        engine().set_fault_hook(nullptr);
        return killed;
    }
    std::shared_ptr<KillableChain> killable;
    model::AgentRecord req, prov;
};

enum class Op { Fund, Release, Refund };
enum class Next { Abort, Decline, Accept, Settle };

TEST_F(CommerceCrash, EveryKillPointEndsWithTheMoneyWhereTheOutcomeSays) {
    struct Case {
        Op op;
        KP chain_point;
        const char* engine_point;
        bool restart;
        Next next;
        CS outcome;
        int64_t req, prov, cust;  // balances at the end
    };
    constexpr int64_t S = START, R = REWARD;
    const Case cases[] = {
        // Funding: the requester pays R + 1 to the custodian and 1 in fees.
        {Op::Fund, KP::BeforeSend, "", true, Next::Abort, CS::Cancelled, S, 0, 0},
        {Op::Fund, KP::BeforeSend, "", true, Next::Accept, CS::Funded, S - R - 2, 0, R + 1},
        {Op::Fund, KP::BeforeSend, "", false, Next::Decline, CS::Declined, S, 0, 0},
        {Op::Fund, KP::AfterLanding, "", true, Next::Abort, CS::Refunded, S - 2, 0, 0},
        {Op::Fund, KP::AfterLanding, "", true, Next::Accept, CS::Funded, S - R - 2, 0, R + 1},
        {Op::Fund, KP::AfterLanding, "", false, Next::Decline, CS::Declined, S - 2, 0, 0},
        {Op::Fund, KP::AfterLanding, "", false, Next::Accept, CS::Funded, S - R - 2, 0, R + 1},
        {Op::Fund, KP::None, "escrow_funded", false, Next::Abort, CS::Cancelled, S - 2, 0, 0},
        {Op::Fund, KP::None, "escrow_funded", false, Next::Decline, CS::Declined, S - 2, 0, 0},
        {Op::Fund, KP::None, "escrow_funded", false, Next::Accept, CS::Funded, S - R - 2, 0, R + 1},
        {Op::Fund, KP::None, "escrow_funded", true, Next::Decline, CS::Funded, S - R - 2, 0, R + 1},
        {Op::Fund, KP::None, "escrow_funded", true, Next::Abort, CS::Refunded, S - 2, 0, 0},
        // Release: the custodian pays R to the provider and its fee from the reserve.
        {Op::Release, KP::BeforeSend, "", true, Next::Settle, CS::Settled, S - R - 2, R, 0},
        {Op::Release, KP::BeforeSend, "", true, Next::Abort, CS::Refunded, S - 2, 0, 0},
        {Op::Release, KP::AfterLanding, "", true, Next::Abort, CS::Settled, S - R - 2, R, 0},
        {Op::Release, KP::AfterLanding, "", false, Next::Settle, CS::Settled, S - R - 2, R, 0},
        {Op::Release, KP::None, "escrow_released", false, Next::Settle, CS::Settled, S - R - 2, R, 0},
        {Op::Release, KP::None, "escrow_released", true, Next::Abort, CS::Settled, S - R - 2, R, 0},
        // Refund: the custodian pays R back to the requester.
        {Op::Refund, KP::BeforeSend, "", true, Next::Abort, CS::Refunded, S - 2, 0, 0},
        {Op::Refund, KP::AfterLanding, "", true, Next::Accept, CS::Refunded, S - 2, 0, 0},
        {Op::Refund, KP::AfterLanding, "", false, Next::Abort, CS::Refunded, S - 2, 0, 0},
        {Op::Refund, KP::None, "escrow_refunded", true, Next::Abort, CS::Refunded, S - 2, 0, 0},
        {Op::Refund, KP::None, "escrow_refunded", false, Next::Abort, CS::Refunded, S - 2, 0, 0},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        // Each row starts from fresh accounts: a new requester funded from the owner.
        req = make_agent();
        prov = make_agent();
        fund(req.agent_id, START);
        const std::string cust = custodian();
        const int64_t cust_before = balance(cust);
        const std::string id = offer();
        if (c.op != Op::Fund) {
            ASSERT_TRUE(engine().accept(id, prov.agent_id));
            if (c.op == Op::Release) ASSERT_TRUE(engine().submit_work(id, prov.agent_id, "the index", nullptr));
        }
        const bool killed = killed_during(c.chain_point, c.engine_point, [&] {
            switch (c.op) {
                case Op::Fund: (void)engine().accept(id, prov.agent_id); break;
                case Op::Release: (void)engine().accept_completion(id, req.agent_id); break;
                case Op::Refund: (void)engine().abort(id, req.agent_id, "stop"); break;
            }
        });
        ASSERT_TRUE(killed);
        if (c.restart) restart();
        switch (c.next) {
            case Next::Abort: (void)engine().abort(id, req.agent_id, "changed my mind"); break;
            case Next::Decline: (void)engine().decline(id, prov.agent_id); break;
            case Next::Accept: (void)engine().accept(id, prov.agent_id); break;
            case Next::Settle: (void)engine().accept_completion(id, req.agent_id); break;
        }
        // A further start changes nothing: the recovery agrees with what the step left.
        restart();
        auto task = engine().load_task_checked(id);
        ASSERT_TRUE(task) << task.error().to_string();
        EXPECT_EQ(cm::as_str(task->state), cm::as_str(c.outcome));
        EXPECT_EQ(balance(req.agent_id), c.req);
        EXPECT_EQ(balance(prov.agent_id), c.prov);
        EXPECT_EQ(balance(cust) - cust_before, c.cust);
        // Only fees left the three accounts: one for each transfer that landed.
        const int64_t fees = START - (c.req + c.prov + c.cust);
        EXPECT_GE(fees, 0);
        EXPECT_LE(fees, 2);
        if (c.outcome == CS::Cancelled || c.outcome == CS::Declined || c.outcome == CS::Refunded)
            EXPECT_GE(c.req, START - 2) << "a task that ended without work costs its requester at most the fees";
        // Exactly the escrow the task names holds or moved money; no other escrow of the task is open.
        int open = 0;
        const auto escrows = *engine().store().load_escrows();
        for (const auto& v : escrows) {
            auto e = *cm::escrow_from(v);
            if (e.task_id != id) continue;
            EXPECT_FALSE(e.pending_tx_hash);
            if (e.state == cm::EscrowState::Funded || e.state == cm::EscrowState::Created) ++open;
            if (e.state != cm::EscrowState::Cancelled) EXPECT_EQ(task->escrow_id, std::optional(e.escrow_id));
        }
        EXPECT_EQ(open, c.outcome == CS::Funded ? 1 : 0);
    }
}

// The same kill as a real one: a child process opens the daemon's data directory, funds an
// escrow and is killed by SIGKILL the moment the funding transfer landed; the parent lands the
// same transaction on its copy of the chain (the child's chain lived in the child) and starts.
TEST_F(CommerceCrash, SigkillAfterTheFundingLandedIsRecoveredAtStart) {
    const std::string id = offer();
    const std::string cust = custodian();
    const std::string tx_file = (root / "landed-tx.json").string();
    rt.reset();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto dying = std::make_shared<KillableChain>(chain_client);
        dying->arm(KP::SigkillAfterLanding, tx_file);
        auto child = Runtime::open_with_providers(root, PASS, dying, mock_registry(), llm::LlmBudget{});
        if (child) (void)(*child)->commerce()->accept(id, prov.agent_id);
        ::_exit(3);  // not reached when the kill came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::stringstream text;
    text << std::ifstream(tx_file).rdbuf();
    auto tx = Json::parse(text.str());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(chain_client->submit(*tx));

    restart();
    auto task = *engine().load_task_checked(id);
    EXPECT_EQ(task.state, CS::Funded);
    EXPECT_EQ(task.history.back().event, "reconciled_funded");
    EXPECT_EQ(balance(cust), REWARD + 1);
    // The requester withdraws: the escrow the crashed acceptance funded comes back, fees aside.
    auto back = engine().abort(id, req.agent_id, "too slow");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->state, CS::Refunded);
    EXPECT_EQ(balance(req.agent_id), START - 2);
    EXPECT_EQ(balance(cust), 0);
}

// Escrows recorded by older acceptances that stopped before they saved the task: a cancelled
// task that names no escrow while one funded for it sits with the custodian gets it refunded at start.
TEST_F(CommerceCrash, FundedEscrowOfAnEndedOfferIsRefundedAtStart) {
    const std::string id = offer();
    ASSERT_TRUE(engine().accept(id, prov.agent_id));
    auto raw = *engine().store().load_tasks();
    raw[0].insert("state", "cancelled");
    raw[0].insert("escrow_id", nullptr);
    ASSERT_TRUE(engine().store().save_tasks(raw));
    restart();
    auto task = *engine().load_task_checked(id);
    EXPECT_EQ(task.state, CS::Cancelled);
    EXPECT_EQ(task.history.back().event, "reconciled_refunded");
    EXPECT_TRUE(task.escrow_id);
    EXPECT_EQ(balance(req.agent_id), START - 2);
    EXPECT_EQ(balance(custodian()), 0);
}

// The sweep lists expired tasks and refunds them one by one; work that arrives while it runs is
// never refunded. Here the work arrives at the worst moment: after the list was read.
TEST_F(CommerceCrash, SweepSkipsTasksWhoseWorkArrivedAfterTheListWasRead) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(offer());
        ASSERT_TRUE(engine().accept(ids.back(), prov.agent_id));
    }
    engine().set_fault_hook([&](std::string_view point) {
        if (point != "sweep_listed") return;
        for (size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(engine().submit_work(ids[i], prov.agent_id, "delivered", nullptr));
    });
    auto refunded = engine().sweep_expired_at(model::now_unix() + 7200);
    engine().set_fault_hook(nullptr);
    ASSERT_TRUE(refunded) << refunded.error().to_string();
    EXPECT_EQ(*refunded, 4u);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(cm::as_str(engine().load_task_checked(ids[i])->state), i % 2 ? "refunded" : "submitted") << i;
    EXPECT_EQ(balance(custodian()), 4 * (REWARD + 1));
}

// The same race in real time, five times: eight expired tasks, the sweep started, and the
// provider's work submitted 0.25 s later while the sweep is still refunding.
TEST_F(CommerceCrash, SweepNeverRefundsWorkSubmittedWhileItRuns) {
    fund(req.agent_id, 5 * 8 * (REWARD + 2));  // every run may leave all eight escrows funded
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> ids;
        for (int i = 0; i < 8; ++i) {
            ids.push_back(offer());
            ASSERT_TRUE(engine().accept(ids.back(), prov.agent_id));
        }
        killable->delay_submit(std::chrono::milliseconds(60));  // a chain that takes its time to seal
        std::thread sweep([&] { (void)engine().sweep_expired_at(model::now_unix() + 7200); });
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::vector<std::thread> providers;
        for (const auto& id : ids)
            providers.emplace_back([&, id] { (void)engine().submit_work(id, prov.agent_id, "delivered", nullptr); });
        for (auto& p : providers) p.join();
        sweep.join();
        killable->delay_submit(std::chrono::milliseconds(0));
        int submitted = 0, refunded = 0;
        for (const auto& id : ids) {
            auto t = *engine().load_task_checked(id);
            bool seen_work = false;
            for (const auto& h : t.history) {
                if (h.event == "work_submitted") seen_work = true;
                EXPECT_FALSE(seen_work && h.event == "refunded") << id << " refunded after its work was submitted";
            }
            submitted += seen_work;
            refunded += t.state == CS::Refunded;
        }
        // Every task ends either refunded or with its work awaiting review, never both.
        EXPECT_EQ(submitted + refunded, 8);
        std::printf("run %d: %d refunded, %d with work submitted\n", run, refunded, submitted);
    }
}

}  // namespace
