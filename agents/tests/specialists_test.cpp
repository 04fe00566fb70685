// Security screening, wallet analysis, network health and the instruction coordinator.
#include <gtest/gtest.h>

#include "kelvarin_agents/agents/coordinator.hpp"
#include "kelvarin_agents/agents/network.hpp"
#include "kelvarin_agents/agents/security.hpp"
#include "kelvarin_agents/agents/wallet.hpp"
#include "support/runtime_fixture.hpp"

namespace security = kelvarin_kwp::agents::security;
namespace wallet = kelvarin_kwp::agents::wallet;
namespace network = kelvarin_kwp::agents::network;
namespace coord = kelvarin_kwp::agents::coordinator;
using kwp_test::Json;
using kwp_test::model::AgentStatus;
using Specialists = kwp_test::RuntimeFixture;

namespace {
Json parse(std::string_view text) { return *Json::parse(text); }
// Keeps order and repeats, so the tables below also fix the sequence of findings and one finding
// per offending function.
std::vector<std::string> codes(const security::ContractRisk& r) {
    std::vector<std::string> out;
    for (const auto& f : r.findings) out.push_back(f.code);
    return out;
}
}  // namespace

// Scores add up per finding. From the rows, a missing code hash, a missing function table and
// undeclared effects add 20 each, a non-public write 40 and an empty function table 5. Three
// functions with both write findings would make 180, which is held at 100. The verdict does not
// follow the score alone: 40 is dangerous for storage without a program but caution for two lesser
// findings.
TEST(Security, ScreensProgramsByRule) {
    struct Case {
        std::string record;
        std::vector<std::string> codes;
        uint32_t score;
        std::string verdict;
    } cases[] = {
        {R"({"storage":{}})", {"storage_without_program"}, 40, "dangerous"},
        {R"({"program":{"code_hash":"h","functions":{}}})", {"no_functions"}, 5, "safe"},
        {R"({"program":{}})", {"no_code_hash", "no_function_table"}, 40, "caution"},
        {R"({"program":{"code_hash":"","functions":{"f":{"mode":"view"}}}})", {"no_code_hash"}, 20, "caution"},
        {R"({"program":{"code_hash":"h","functions":{"z":{"mode":"write","visibility":"owner"},"a":{"mode":"write","visibility":"public","effects":{"writes":["x"]}}}}})",
         {"non_public_write", "undeclared_effects"}, 60, "dangerous"},
        {R"({"program":{"code_hash":"h","functions":{"a":{"mode":"write","visibility":"public","effects":{"writes":{"x":1}}}}}})",
         {"undeclared_effects"}, 20, "caution"},
        {R"({"program":{"code_hash":"h","functions":{"a":{"mode":"Write"},"b":{"mode":"write","visibility":"public","effects":{"events":["e"]}}}}})",
         {}, 0, "safe"},
        {R"({"program":{"code_hash":"h","functions":{"a":{"mode":"write"},"b":{"mode":"write"},"c":{"mode":"write"}}}})",
         {"non_public_write", "undeclared_effects", "non_public_write", "undeclared_effects", "non_public_write",
          "undeclared_effects"},
         100, "dangerous"},
    };
    // Some rows turn on small differences. An empty code hash counts as none. Effects count as
    // declared when writes or events is a list, so an object under writes does not. The mode is
    // compared exactly, so "Write" is not taken for a write.
    for (const auto& c : cases) {
        auto r = security::screen_program("label", parse(c.record));
        EXPECT_EQ(codes(r), c.codes) << c.record;
        EXPECT_EQ(r.score, c.score) << c.record;
        EXPECT_EQ(security::as_str(r.verdict), c.verdict) << c.record;
    }
    auto r = security::screen_program("x", parse(R"({"program":{"name":"N","functions":{"f":{"mode":"write"}}}})"));
    EXPECT_EQ(r.name, "N");
    EXPECT_EQ(r.functions_examined, 1u);
    // A function without a visibility counts as non-public, and its empty value is what leaves the
    // message with a bare "-visibility". This is the second finding because the missing code hash
    // comes first.
    EXPECT_EQ(r.findings[1].message,
              "function 'f' is -visibility and state-mutating: a privileged backdoor-class entry point");
    // Goes through text and back, so that the written form and the reader are held to each other.
    // An unknown severity is refused and does not fall back to a default.
    auto back = security::finding_from(*kelvarin_core::json::GenericJson::parse(security::to_json(r.findings[0]).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.findings[0]);
    EXPECT_FALSE(security::finding_from(*kelvarin_core::json::GenericJson::parse(R"({"severity":"extreme","code":"c","message":"m"})")));
}

// The checks compare snapshots in the order given, with the stall limit in seconds as the second
// argument. The series are as short as each rule allows, so that one case raises just the
// anomalies it is meant to.
TEST(NetworkHealth, AssessesSeries) {
    auto snap = [](uint64_t at, int64_t height, std::string root, uint64_t txs, std::optional<uint64_t> validators) {
        network::NetworkSnapshot s;
        s.taken_at = at;
        s.height = height;
        s.state_root = std::move(root);
        s.stats.height = uint64_t(height);
        s.stats.total_txs = txs;
        s.stats.validators = validators;
        return s;
    };
    auto codes_of = [](const network::HealthAssessment& h) {
        std::vector<std::string> out;
        for (const auto& a : h.anomalies) out.push_back(a.code);
        return out;
    };
    auto one = network::assess_health({snap(1, 5, "r", 0, 4)}, 300);
    EXPECT_TRUE(one.healthy);
    // A rate needs two points in time, so a single snapshot has none. The missing validator set
    // below needs no comparison and is found even in a series of one.
    EXPECT_FALSE(one.observed_tps);
    EXPECT_EQ(codes_of(network::assess_health({snap(1, 5, "r", 0, std::nullopt)}, 300)),
              std::vector<std::string>{"validator_set_missing"});
    // Height stays at 7 for 600 seconds, past the limit of 300, which is a stall. The roots "a"
    // and "b" differ at that same height, which is a mismatch. The rate is (70 - 10) / 600 = 0.1.
    auto stall = network::assess_health({snap(0, 7, "a", 10, 4), snap(600, 7, "b", 70, 4)}, 300);
    EXPECT_EQ(codes_of(stall), (std::vector<std::string>{"height_stall", "root_mismatch"}));
    EXPECT_EQ(stall.anomalies[0].message, "height did not advance over 600s (stuck at 7)");
    EXPECT_DOUBLE_EQ(*stall.observed_tps, 0.1);
    // From first to last the height still rises, from 10 to 11. The drop shows only between
    // neighbours, 12 to 11, so the ends alone are not enough.
    auto regress = network::assess_health({snap(0, 10, "a", 0, 4), snap(1, 12, "b", 0, 4), snap(2, 11, "c", 0, 4)}, 300);
    EXPECT_EQ(codes_of(regress), std::vector<std::string>{"height_regression"});
    EXPECT_EQ(regress.anomalies[0].message, "height regressed 12 -> 11");
    // No time has passed, so there is nothing to divide by and no rate is given. With a limit of 0
    // the stall is still reported, so an elapsed time equal to the limit counts.
    auto same_time = network::assess_health({snap(5, 3, "a", 9, 4), snap(5, 3, "a", 1, 4)}, 0);
    EXPECT_FALSE(same_time.observed_tps);
    EXPECT_EQ(codes_of(same_time), std::vector<std::string>{"height_stall"});
}

// Text that matches nothing goes to network. Deploying takes the whole instruction for developer,
// although contract and balance also appear in it, and a check of a contract goes to security
// alone. Otherwise several kinds can be named, and their order is compared too: wallet comes first
// in one row and network in another. Matching ignores case and covers Japanese words.
TEST(CoordinatorRouting, ClassifiesByKeywords) {
    struct Case {
        std::string text;
        std::vector<std::string> kinds;
    } cases[] = {
        {"hello there", {"network"}},
        {"Deploy a contract and show my balance", {"developer"}},
        {"Check this contract", {"security"}},
        {"call the contract", {"wallet"}},
        {"show the block height of the contract", {"network", "wallet"}},
        {"Send 5 ZUQ and show the network status", {"wallet", "network"}},
        {"リスクを調べて", {"security"}},
    };
    for (const auto& c : cases) EXPECT_EQ(coord::classify(c.text), c.kinds) << c.text;
    EXPECT_TRUE(coord::wants_transfer("TRANSFER 5 ZUQ"));
    // A sending verb by itself does not make a transfer.
    EXPECT_FALSE(coord::wants_transfer("just send"));
    EXPECT_TRUE(coord::wants_contract_call("call the contract"));
}

// An address the chain has not seen is no error: it has balance 0 and next nonce 1. Call counts
// and expiry are null without a grant, which keeps "no grant" apart from "a grant with nothing
// used".
TEST_F(Specialists, WalletAnalysisAndSnapshot) {
    auto fresh = wallet::analyze_wallet(*chain_client, kwp_test::STRANGER, 10);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(wallet::to_json(*fresh).dump(),
              R"({"address":")" + kwp_test::STRANGER +
                  R"(","balance":0,"next_nonce":1,"has_agent_grant":false,"agent_spent":0,"agent_calls_used":null,)"
                  R"("agent_calls_remaining":null,"grant_expires_height":null,"history":[],"totals":{"tx_count":0,)"
                  R"("sent_total":0,"received_total":0,"counterparties":0}})");
    auto a = make_agent();
    grant(a, 50);
    auto owner = wallet::analyze_wallet(*chain_client, owner_addr(), 10);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->has_agent_grant);
    EXPECT_EQ(owner->agent_calls_used, std::optional<int64_t>(0));
    // Remaining calls are empty although a grant exists, so has_agent_grant is the field to test
    // and not this one.
    EXPECT_FALSE(owner->agent_calls_remaining);
    EXPECT_EQ(owner->grant_expires_height, std::optional<int64_t>(1000));

    auto s = network::take_snapshot(*chain_client, 42);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->height, 1);
    EXPECT_EQ(s->state_root.size(), 64u);
    EXPECT_TRUE(network::assess_health({*s}, 300).healthy);
    // An address without a contract is answered with a verdict of its own, not with an error. Its
    // score is 0 although a finding is present, so the score should not be read without the
    // verdict.
    auto sec = security::screen_contract(*chain_client, kwp_test::STRANGER);
    ASSERT_TRUE(sec);
    EXPECT_EQ(security::to_json(*sec).dump(),
              R"({"contract":")" + kwp_test::STRANGER +
                  R"(","name":"","verdict":"not_a_contract","score":0,"findings":[{"severity":"medium","code":"not_a_contract",)"
                  R"("message":"address has no deployed contract in committed state"}],"functions_examined":0})");
}

// Each routed kind ends up either as an assignment or as a refusal. The first text routes to
// wallet and network, but it asks for a transfer, which the network kind may not perform. So the
// wallet agent gets a task and the network agent is refused before one is made.
TEST_F(Specialists, CoordinatorDelegatesAndRefuses) {
    auto boss = make_agent("coordinator");
    auto w = make_agent("wallet");
    auto n = make_agent("network");
    coord::Coordinator c(rt);
    auto report = c.dispatch(boss.agent_id,
                             "Send 5 ZUQ and show the network status PLAN: {\"steps\":[{\"action\":\"read_chain_status\"}]}",
                             std::chrono::seconds(5));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->routed_kinds, (std::vector<std::string>{"wallet", "network"}));
    ASSERT_EQ(report->assignments.size(), 1u);
    EXPECT_EQ(report->assignments[0].agent_id, w.agent_id);
    // The plan reads only while the instruction asked for a transfer of 5: the wallet agent denies it.
    EXPECT_EQ(report->assignments[0].state, "Denied");
    ASSERT_EQ(report->refusals.size(), 1u);
    EXPECT_EQ(report->refusals[0],
              "network specialist cannot perform 'transfer' (kind is restricted to: read_chain_status, read_balance, "
              "read_contract, remember)");
    // The coordinator keeps its last report in its own memory under a fixed key, so a new dispatch
    // replaces it. The stored form has no deny reason, even though the wallet's task was denied.
    auto memory = *rt->shared()->store->agent_store(boss.agent_id)->load_memory();
    EXPECT_TRUE(memory.at("last_coordination").starts_with(R"({"instruction":"Send 5 ZUQ)"));
    EXPECT_EQ(memory.at("last_coordination").find("deny_reason"), std::string::npos);

    ASSERT_TRUE(rt->set_status(n.agent_id, AgentStatus::Stopped, "agent_stopped"));
    auto r2 = c.dispatch(boss.agent_id, "network status please PLAN: {\"steps\":[{\"action\":\"read_chain_status\"}]}",
                         std::chrono::seconds(5));
    ASSERT_TRUE(r2);
    // A stopped specialist is refused at once. Handing it the task would leave it Pending until
    // the timeout ran out.
    EXPECT_EQ(r2->refusals, std::vector<std::string>{"network specialist is not running"});
    auto r3 = c.dispatch(boss.agent_id, "audit this", std::chrono::seconds(1));
    EXPECT_EQ(r3->refusals, std::vector<std::string>{"no security specialist registered"});
    // An unknown coordinator fails the call itself, unlike a missing specialist, which becomes a
    // refusal inside a successful report.
    EXPECT_EQ(c.dispatch("kelv1nobody", "hello", std::chrono::seconds(1)).error().to_string(), "not found: agent kelv1nobody");
}
