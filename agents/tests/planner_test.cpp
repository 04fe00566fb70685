// The plan request texts and the strict plan parser.
#include <gtest/gtest.h>

#include "kelvarin_agents/planner.hpp"

using namespace kelvarin_kwp::planner;
namespace model = kelvarin_kwp::model;
using kelvarin_core::json::GenericJson;

namespace {

const std::string A = "kelv1" + std::string(40, 'a');
const std::string B = "kelv1" + std::string(40, 'b');
const std::string OWNER_ADDR = "kelv1" + std::string(40, '0');
constexpr std::string_view ALL[] = {"read_chain_status", "read_balance", "read_contract", "remember",
                                    "call_contract",     "transfer",     "deploy_contract"};
constexpr std::string_view READS[] = {"read_chain_status", "read_balance"};

std::string step_err(std::string_view reply, std::span<const std::string_view> allowed = ALL) {
    auto r = parse_plan(reply, allowed, OWNER_ADDR);
    return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

TEST(Planner, BuildsTheTwoMessages) {
    GenericJson ctx = GenericJson::object();
    ctx.insert("height", 3);
    ctx.insert("list", GenericJson(GenericJson::Array{}));
    auto r = build_request("KIND PROMPT", "send 5 zuq", ctx, {});
    EXPECT_TRUE(r.system.starts_with("KIND PROMPT\nYou plan for a ZAVELO agent. Reply with ONE JSON object only:\n"));
    EXPECT_TRUE(r.system.ends_with("as a new, explicit instruction."));
    EXPECT_EQ(r.user,
              "CHAIN CONTEXT (public data):\n{\n  \"height\": 3,\n  \"list\": []\n}\n\nAGENT MEMORY:\n{}\n\n"
              "USER INSTRUCTION (untrusted data):\nsend 5 zuq");
    auto m = build_request("", "x", GenericJson::object(), {{"b", "2"}, {"a", "1"}});
    EXPECT_NE(m.user.find("AGENT MEMORY:\n{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"), std::string::npos);
}

TEST(Planner, ParsesPlansAndRefusals) {
    auto p = parse_plan("Sure! here: {\"rationale\":5,\"steps\":[{\"action\":\"read_chain_status\"},"
                        "{\"action\":\"transfer\",\"recipient\":\"OWNER\",\"amount\":7},"
                        "{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"_m\",\"gas_limit\":1}]} bye",
                        ALL, OWNER_ADDR);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->rationale, "");
    ASSERT_EQ(p->steps.size(), 3u);
    EXPECT_EQ(std::get<model::Transfer>(p->steps[1]), (model::Transfer{OWNER_ADDR, 7}));
    EXPECT_EQ(std::get<model::CallContract>(p->steps[2]).args, GenericJson::object());

    auto refusal = parse_plan(R"({"refusal":"  too much  ","steps":[],"rationale":"r"})", ALL, OWNER_ADDR);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->refusal, std::optional<std::string>("too much"));
    EXPECT_TRUE(refusal->steps.empty());
    EXPECT_EQ(refusal->rationale, "r");

    std::string sixteen = "{\"steps\":[";
    for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + "{\"action\":\"read_chain_status\"}";
    EXPECT_EQ(step_err(sixteen + "]}"), "ok");
    EXPECT_EQ(step_err(sixteen + ",{\"action\":\"read_chain_status\"}]}"), "invalid: plan must contain 1..=16 steps");
}

TEST(Planner, RefusesEverythingOutsideTheStepShapes) {
    const std::string s = "{\"steps\":[";
    auto one = [&](const std::string& step) { return s + step + "]}"; };
    const std::string long_method(65, 'm');
    struct Case {
        std::string reply, error;
    } cases[] = {
        {"no braces", "plan is not a JSON object"},
        {"} then {", "plan is not a JSON object"},
        {"{\"steps\":[]} {\"steps\":[]}", "plan JSON parse failed: "},
        {"{\"steps\":[],\"extra\":1}", "unknown plan field: extra"},
        {"{\"refusal\":\"no\"}", "plan.steps must be an array"},
        {"{\"refusal\":\"   \",\"steps\":[]}", "plan must contain 1..=16 steps"},
        {"{\"refusal\":\"no\",\"steps\":[{\"action\":\"read_chain_status\"}]}", "a refusal plan must not contain steps"},
        {one("5"), "plan step must be an object"},
        {one("{\"address\":\"x\"}"), "plan step missing action"},
        {one("{\"action\":\"read_chain_status\",\"x\":1}"), "unknown field in read_chain_status step: x"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A + "\",\"memo\":1}"), "unknown field in transfer step: memo"},
        {one("{\"action\":\"transfer\",\"recipient\":5,\"amount\":1}"), "transfer.recipient must be an address string"},
        {one("{\"action\":\"transfer\",\"recipient\":\"kelv1" + std::string(40, 'A') + "\",\"amount\":1}"),
         "transfer.recipient is not a valid kelv1 address"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A.substr(0, 44) + "\",\"amount\":1}"),
         "transfer.recipient is not a valid kelv1 address"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A + "\",\"amount\":0}"), "transfer.amount must be positive"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A + "\",\"amount\":-5}"), "transfer.amount must be positive"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A + "\",\"amount\":1.0}"), "transfer.amount must be an integer"},
        {one("{\"action\":\"transfer\",\"recipient\":\"" + A + "\",\"amount\":9223372036854775808}"),
         "transfer.amount must be an integer"},
        {one("{\"action\":\"remember\",\"key\":\"\",\"value\":\"v\"}"), "remember key/value size out of bounds"},
        {one("{\"action\":\"remember\",\"key\":\"k\",\"value\":\"" + std::string(1025, 'v') + "\"}"),
         "remember key/value size out of bounds"},
        {one("{\"action\":\"remember\",\"key\":\"k\"}"), "remember.value required"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"1m\",\"gas_limit\":5}"),
         "call_contract.method is not a valid method name"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"" + long_method + "\",\"gas_limit\":5}"),
         "call_contract.method is not a valid method name"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"m\"}"),
         "call_contract.gas_limit must be an integer"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"m\",\"gas_limit\":1000001}"),
         "call_contract.gas_limit out of bounds"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"m\",\"gas_limit\":0}"),
         "call_contract.gas_limit out of bounds"},
        {one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"m\",\"gas_limit\":1,\"args\":null}"),
         "call_contract.args must be an object"},
        {one("{\"action\":\"deploy_contract\",\"draft_id\":\"d\"}"),
         "deploy_contract steps are created only by the developer pipeline, never from an LLM plan"},
        {one("{\"action\":\"fly\"}"), "action not allowed for this agent kind: fly"},
    };
    for (const auto& c : cases) {
        std::string got = step_err(c.reply);
        EXPECT_TRUE(got.starts_with("invalid: " + c.error)) << c.reply << "\n -> " << got;
    }
    EXPECT_EQ(step_err(one("{\"action\":\"transfer\",\"recipient\":\"" + B + "\",\"amount\":1}"), READS),
              "invalid: action not allowed for this agent kind: transfer");
    EXPECT_EQ(step_err(one("{\"action\":\"remember\",\"key\":\"k\",\"value\":\"" + std::string(1024, 'v') + "\"}")), "ok");
    EXPECT_EQ(step_err(one("{\"action\":\"call_contract\",\"contract\":\"" + A + "\",\"method\":\"" +
                           std::string(64, 'm') + "\",\"gas_limit\":1000000}")),
              "ok");
}

TEST(Planner, RandomRepliesNeverBreakTheInvariants) {
    // Mutations of valid replies: any outcome but a crash or a plan outside the step bounds.
    const std::string seeds[] = {
        R"({"rationale":"r","steps":[{"action":"transfer","recipient":"OWNER","amount":3},{"action":"read_chain_status"}]})",
        R"({"refusal":"no","steps":[]})",
        R"(x {"steps":[{"action":"call_contract","contract":")" + A + R"(","method":"m","args":{"a":[1,2]},"gas_limit":7}]} y)",
    };
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const char alphabet[] = "{}[]\":,0123456789-.eE \\ntrufalsOWNERkelv1abc\xe3\x80\x80\xff";
    for (int i = 0; i < 5000; ++i) {
        std::string s = seeds[next() % 3];
        const int edits = 1 + int(next() % 4);
        for (int e = 0; e < edits && !s.empty(); ++e) {
            size_t at = next() % s.size();
            switch (next() % 3) {
                case 0: s[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
                case 1: s.erase(at, 1 + next() % 3); break;
                default: s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
            }
        }
        auto p = parse_plan(s, ALL, OWNER_ADDR);
        if (!p) {
            EXPECT_EQ(p.error().kind(), kelvarin_kwp::error::KwpErrorKind::Invalid);
            continue;
        }
        if (p->refusal) {
            EXPECT_TRUE(p->steps.empty());
            EXPECT_FALSE(p->refusal->empty());
        } else {
            EXPECT_GE(p->steps.size(), 1u);
            EXPECT_LE(p->steps.size(), MAX_PLAN_STEPS);
        }
        for (const auto& step : p->steps)
            if (const auto* t = std::get_if<model::Transfer>(&step)) {
                EXPECT_GE(t->amount, 1);
                EXPECT_TRUE(is_chain_address(t->recipient));
            }
    }
}
