// The policy engine's decisions, the capability limits and the JSON value conversion.
#include <gtest/gtest.h>

#include "kelvarin_agents/convert.hpp"
#include "kelvarin_agents/policy.hpp"

using namespace kelvarin_kwp::policy;
namespace model = kelvarin_kwp::model;
namespace convert = kelvarin_kwp::convert;
using kelvarin_core::json::GenericJson;
using kelvarin_core::json::i128;

namespace {

const std::string AGENT = "kelv1" + std::string(40, 'a');
const std::string TO = "kelv1" + std::string(40, 'b');

PolicyContext base_ctx() {
    PolicyContext c;
    c.agent_address = AGENT;
    GrantView g;
    g.agent_key_address = AGENT;
    g.max_transfer = 100;
    g.expires_height = 10;
    c.grant = g;
    c.height = 5;
    c.agent_running = true;
    return c;
}

std::string show(const PolicyDecision& d) {
    if (std::holds_alternative<Allow>(d)) return "allow";
    if (std::holds_alternative<RequireApproval>(d)) return "approval";
    return std::get<Deny>(d).reason;
}

}  // namespace

TEST(Policy, DecidesInOrder) {
    const auto write = PolicyEngine{true};
    const model::PlannedAction transfer = model::Transfer{TO, 100};
    const model::PlannedAction read = model::ReadBalance{TO};
    const model::PlannedAction call = model::CallContract{TO, "m", GenericJson::object(), 5};
    const model::PlannedAction deploy = model::DeployContract{"d1"};
    struct Case {
        std::string name;
        std::function<void(PolicyContext&)> edit;
        PolicyEngine engine;
        model::PlannedAction action;
        std::string expect;
    } cases[] = {
        {"read in read-only", [](auto&) {}, PolicyEngine{false}, read, "allow"},
        {"read under stop", [](auto& c) { c.agent_emergency_stop = true; }, PolicyEngine{false}, read, "emergency stop active"},
        {"not running", [](auto& c) { c.agent_running = false; }, write, read, "agent not running"},
        {"read-only write", [](auto&) {}, PolicyEngine::for_mode("read_only"), transfer,
         "read-only mode: write actions are disabled"},
        {"no grant", [](auto& c) { c.grant.reset(); }, write, transfer, "AI agent key not authorized"},
        {"other key", [](auto& c) { c.grant->agent_key_address = TO; }, write, transfer, "AI agent key not authorized"},
        {"exact max", [](auto&) {}, write, transfer, "approval"},
        {"approved", [](auto& c) { c.approved = true; }, write, transfer, "allow"},
        {"over max", [](auto&) {}, write, model::Transfer{TO, 101}, "AI agent transfer limit exceeded"},
        {"zero", [](auto&) {}, write, model::Transfer{TO, 0}, "invalid transfer payload"},
        {"revoked first", [](auto& c) { c.capability.locally_revoked = true; }, write, model::Transfer{TO, 0},
         "AI agent delegation revoked"},
        {"at expiry", [](auto& c) { c.height = 10; }, write, transfer, "approval"},
        {"expired", [](auto& c) { c.height = 11; }, write, transfer, "AI agent delegation expired"},
        {"recipient list", [](auto& c) { c.grant->allow_recipients = {AGENT}; }, write, transfer,
         "AI agent recipient not allowed"},
        {"cumulative ok", [](auto& c) { c.grant->max_total = 1000; c.grant->spent = 900; }, write, transfer, "approval"},
        {"cumulative over", [](auto& c) { c.grant->max_total = 1000; c.grant->spent = 901; }, write, transfer,
         "AI agent cumulative limit exceeded"},
        {"daily ok", [](auto& c) { c.capability.daily_spend_cap = 100; c.spent_today = 60; }, write,
         model::Transfer{TO, 40}, "approval"},
        {"daily over", [](auto& c) { c.capability.daily_spend_cap = 100; c.spent_today = 60; }, write,
         model::Transfer{TO, 41}, "AI agent daily spend limit exceeded"},
        {"deviation", [](auto& c) { c.instruction = kelvarin_kwp::intent::extract_facts("send 7 zuq"); }, write, transfer,
         "plan deviates from instruction: transfer amount 100 does not match the instructed amount(s) [7]; substitution "
         "is prohibited \u2014 refuse the instruction instead"},
        {"call without scope", [](auto&) {}, write, call, "AI contract calls not enabled"},
        {"deploy unverified", [](auto&) {}, write, deploy, "deploy draft not verified"},
        {"deploy audit", [](auto& c) { c.deploy = DeployFacts{"not_audited", true, false, true, true, false}; }, write,
         deploy, "deploy blocked by security audit (verdict: not_audited)"},
        {"deploy tests", [](auto& c) { c.deploy = DeployFacts{"pass", true, true, false, true, false}; }, write, deploy,
         "deploy blocked: generated unit tests have not all passed"},
        {"deploy ok", [](auto& c) { c.deploy = DeployFacts{"pass", true, true, true, true, false}; }, write, deploy,
         "approval"},
        {"deploy twice", [](auto& c) { c.deploy = DeployFacts{"pass", true, true, true, true, true}; }, write, deploy,
         "deploy draft already deployed"},
    };
    for (const auto& c : cases) {
        auto ctx = base_ctx();
        c.edit(ctx);
        EXPECT_EQ(show(c.engine.evaluate(ctx, c.action)), c.expect) << c.name;
    }
}

TEST(Policy, CallScopeFromTheGrant) {
    kelvarin_core::json::Object grant;
    grant["allowed_calls"] = kelvarin_core::json::List{kelvarin_core::json::Object{
        {"contract", kelvarin_core::json::Json(TO)}, {"methods", kelvarin_core::json::List{kelvarin_core::json::Json("mint")}}}};
    grant["max_calls"] = kelvarin_core::json::Json(i128(2));
    grant["max_call_gas"] = kelvarin_core::json::Json(i128(100));
    auto scope = kelvarin_core::capability::AgentCallScope::from_grant(kelvarin_core::json::Json(grant));
    ASSERT_TRUE(scope && *scope) << (scope ? "" : scope.error().message);
    auto ctx = base_ctx();
    ctx.grant->scope = **scope;
    PolicyEngine write{true};
    EXPECT_EQ(show(write.evaluate(ctx, model::CallContract{TO, "burn", GenericJson::object(), 5})),
              kelvarin_core::capability::E_METHOD_NOT_ALLOWED);
    EXPECT_EQ(show(write.evaluate(ctx, model::CallContract{TO, "mint", GenericJson::object(), 500})),
              kelvarin_core::capability::E_GAS_EXCEEDED);
    ctx.grant->calls_used = 2;
    EXPECT_EQ(show(write.evaluate(ctx, model::CallContract{TO, "mint", GenericJson::object(), 5})),
              kelvarin_core::capability::E_BUDGET_EXHAUSTED);
}

TEST(Convert, OnlyIntegersGoOnChain) {
    auto g = GenericJson::parse(R"({"b":[1,-2,"x",null,true],"a":{"z":18446744073709551615}})");
    auto core = convert::to_core(*g);
    ASSERT_TRUE(core);
    EXPECT_EQ(convert::to_generic(*core).dump(),
              R"({"a":{"z":"18446744073709551615"},"b":[1,-2,"x",null,true]})");
    auto bad = convert::to_core(*GenericJson::parse(R"({"a":[1,{"b":1.5}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "invalid: non-integer number not supported on-chain: 1.5");
    EXPECT_EQ(convert::to_generic(kelvarin_core::json::Json(i128(INT64_MIN))).dump(), "-9223372036854775808");
    EXPECT_EQ(convert::to_generic(kelvarin_core::json::Json(i128(INT64_MIN) - 1)).dump(), "\"-9223372036854775809\"");
    auto obj = convert::core_obj({{"k", kelvarin_core::json::Json(i128(1))}, {"k", kelvarin_core::json::Json("v")}});
    EXPECT_EQ(*obj.get("k")->as_str(), "v");
}
