// The model-settings handlers: body reading, replies and error statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvarin_agents/api_llm.hpp"
#include "support/runtime_fixture.hpp"

namespace api = kelvarin_kwp::api;
using Api = kwp_test::RuntimeFixture;
using kwp_test::model::AgentStatus;

namespace {
// Flattens a body read into one string, either "ok" or the status and the body, so that a single
// comparison covers both. The decode function is passed in because each request type has its own.
template <class T>
std::string refusal(std::optional<std::string_view> ct, std::string_view body,
                    kelvarin_kwp::jsontext::Read<T> (*decode)(const kelvarin_core::json::GenericJson&)) {
    auto r = api::read_body<T>(ct, body, decode);
    return r ? "ok" : std::to_string(r.error().status) + " " + r.error().body;
}
}  // namespace

TEST(ApiBody, RefusesWrongTypeSyntaxAndShape) {
    const std::string_view json = "application/json";
    // The body here is valid JSON, so the missing content type alone causes the 415. The next
    // check shows the same for a wrong type with a complete body: the type is judged before the
    // body.
    EXPECT_EQ(refusal<api::ProviderReq>(std::nullopt, "{}", api::provider_req_from),
              "415 Expected request with `Content-Type: application/json`");
    EXPECT_EQ(refusal<api::ProviderReq>("text/plain", R"({"provider":"x"})", api::provider_req_from).substr(0, 3), "415");
    // Only the start is compared, because details of the syntax error may follow it.
    EXPECT_TRUE(refusal<api::ProviderReq>(json, "{", api::provider_req_from)
                    .starts_with("400 Failed to parse the request body as JSON"));
    // All of these bodies are valid JSON, so the failures are 422 and not 400. An array is read by
    // position, so ["ollama"] fills the one field and [] is one element short. The unknown field x
    // is ignored, while a repeated provider is refused.
    struct Case {
        std::string body, expect;
    } cases[] = {
        {"{}", "422 Failed to deserialize the JSON body into the target type: missing field `provider`"},
        {R"({"provider":"a","provider":"b"})", "422 Failed to deserialize the JSON body into the target type: duplicate field `provider`"},
        {"[]", "422 Failed to deserialize the JSON body into the target type: invalid length 0, expected struct ProviderReq with 1 element"},
        {R"(["ollama"])", "ok"},
        {R"({"provider":"ollama","x":1})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<api::ProviderReq>(json, c.body, api::provider_req_from), c.expect) << c.body;
    // The array form needs both elements, although the object form just below may leave out the
    // provider and gets "openai".
    EXPECT_EQ(refusal<api::ByokReq>(json, R"(["openai"])", api::byok_req_from),
              "422 Failed to deserialize the JSON body into the target type: invalid length 1, expected struct ByokReq with 2 elements");
    auto byok = api::read_body<api::ByokReq>(json, R"({"api_key":"k"})", api::byok_req_from);
    ASSERT_TRUE(byok);
    EXPECT_EQ(byok->provider, "openai");
    // The limits do not accept a negative number, so -1 is refused while the body is read and no
    // handler sees it.
    EXPECT_EQ(refusal<api::OperatorPolicyReq>(json, R"({"enabled":true,"max_calls_per_day":1,"max_tokens_per_day":1,"max_cost_micros_per_day":-1})",
                                              api::operator_policy_req_from).substr(0, 3),
              "422");
    EXPECT_EQ(refusal<api::LlmConfigReq>(json, R"({"provider":"openai"})", api::llm_config_req_from),
              "422 Failed to deserialize the JSON body into the target type: missing field `mode`");
}

TEST_F(Api, ProviderSwitchAndKeys) {
    auto r = api::set_provider(*rt, {"ollama"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"llm_provider":"ollama"})");
    // The switch is checked in the stored configuration as well as in the reply.
    EXPECT_EQ(rt->shared()->store->config()->llm_provider, "ollama");
    auto bad = api::set_provider(*rt, {"openai"});
    EXPECT_EQ(bad.status, 501);
    EXPECT_EQ(bad.body, R"x({"error":"not enabled: llm provider openai is not available (registered: mock, ollama)"})x");
    // The refused switch must leave the earlier one in force, so the current provider is still
    // ollama.
    EXPECT_EQ(rt->shared()->providers->current_name(), "ollama");

    // A key can be registered for openai even though the switch to it was just refused: keys
    // belong to an owner and do not depend on the registered providers.
    auto reg = api::register_byok_key(*rt, "owner-1", {"openai", "sk-abc"});
    ASSERT_EQ(reg.status, 200) << reg.body;
    EXPECT_TRUE(reg.body.starts_with(R"({"owner":"owner-1","provider":"openai","registered":true,"fingerprint":")"));
    // The reply identifies the key by a fingerprint and must not repeat the key itself.
    EXPECT_EQ(reg.body.find("sk-abc"), std::string::npos);
    // A key of nothing but spaces counts as empty.
    EXPECT_EQ(api::register_byok_key(*rt, "owner-1", {"openai", "   "}).body,
              R"({"error":"invalid: api key must not be empty"})");
    EXPECT_EQ(api::register_byok_key(*rt, "owner.1", {"openai", "k"}).status, 400);
    // With no provider given, removal applies to openai, the key registered above. The second call
    // finds nothing and answers removed false instead of an error, so a removal can be repeated.
    EXPECT_EQ(api::remove_byok_key(*rt, "owner-1", {}).body, R"({"owner":"owner-1","provider":"openai","removed":true})");
    EXPECT_EQ(api::remove_byok_key(*rt, "owner-1", {}).body, R"({"owner":"owner-1","provider":"openai","removed":false})");
}

TEST_F(Api, AgentSettingsPolicyAndUsageReport) {
    auto a = make_agent();
    // An agent that has not been configured reports inherit, with provider and model as null.
    EXPECT_EQ(api::get_llm_config(*rt, a.agent_id).body, R"({"mode":"inherit","provider":null,"model":null})");
    EXPECT_EQ(api::get_llm_config(*rt, "kelv1none").body, R"({"error":"not found: agent kelv1none"})");
    auto bad = api::set_llm_config(*rt, "kelv1none", {"BYOK", {}, {}});
    EXPECT_EQ(bad.status, 400);  // the mode is checked before the agent is looked up
    EXPECT_EQ(bad.body, R"x({"error":"invalid: unknown llm access mode: BYOK (inherit|byok|operator|local)"})x");
    auto set = api::set_llm_config(*rt, a.agent_id, {"byok", {}, {}});
    EXPECT_EQ(set.body, R"({"mode":"byok","provider":null,"model":null})");
    auto st = *rt->shared()->store->agent_store(a.agent_id);
    // The entry is copied out, because the list returned by read_audit is a temporary that is gone
    // after this statement.
    auto last = st.read_audit(1)->back();
    EXPECT_EQ(last.event, "llm_config_updated");
    EXPECT_EQ(last.details.dump(), R"({"mode":"byok","provider":null,"model":null})");

    // These are the limits in force before any were set. The next call replaces all four values,
    // and its reply shows them in the same order as the fields.
    EXPECT_EQ(api::get_operator_policy(*rt).body,
              R"({"enabled":true,"max_calls_per_day":50,"max_tokens_per_day":50000,"max_cost_micros_per_day":200000})");
    EXPECT_EQ(api::set_operator_policy(*rt, {false, 1, 2, 3}).body,
              R"({"enabled":false,"max_calls_per_day":1,"max_tokens_per_day":2,"max_cost_micros_per_day":3})");
    EXPECT_EQ(api::user_access(*rt, "a.b").body, R"({"error":"invalid: invalid owner id: a.b"})");

    // One settled task of reward 25 as requester, one funded task as provider.
    std::filesystem::create_directories(root / "commerce");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the report reads it.
    std::ofstream(root / "commerce/tasks.json")
        << R"([{"state":"settled","terms":{"requester":")" << a.agent_id
        << R"(","provider":"kelv1other","reward_zuq":25}},{"state":"funded","terms":{"requester":"kelv1other","provider":")"
        << a.agent_id << R"(","reward_zuq":9}}])";
    auto report = api::usage_report(*rt, a.agent_id);
    ASSERT_EQ(report.status, 200) << report.body;
    auto v = *kelvarin_core::json::GenericJson::parse(report.body);
    // The agent is requester in the settled task only, so one task, one settled and 25 paid. The
    // funded task does not count on this side.
    EXPECT_EQ(v.get("zuq_commerce")->get("as_requester")->dump(), R"({"tasks":1,"settled":1,"rewards_paid_zuq":25})");
    // A funded task counts as a task but not as settled, so its reward of 9 is not yet earned and
    // the sum stays 0.
    EXPECT_EQ(v.get("zuq_commerce")->get("as_provider")->dump(), R"({"tasks":1,"settled":0,"rewards_earned_zuq":0})");
    // The mode set earlier in this test shows up in the report, so the order of the calls matters.
    EXPECT_EQ(v.get("llm_usage")->get("access_mode")->dump(), "\"byok\"");
    // The owner here is a chain address, a valid owner id.
    EXPECT_EQ(v.get("llm_usage")->get("operator_ledger_today")->get("llm_calls")->dump(), "0");
}
