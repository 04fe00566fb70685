// Facts of an instruction and the plan's agreement with them.
#include <gtest/gtest.h>

#include "kelvarin_agents/intent.hpp"

using namespace kelvarin_kwp::intent;
namespace model = kelvarin_kwp::model;

namespace {
const std::string ADDR = "kelv1" + std::string(20, 'a') + std::string(20, '1');
const std::string OTHER = "kelv1" + std::string(40, 'b');
model::Plan plan_of(std::vector<model::PlannedAction> steps) { return model::Plan{"", std::move(steps), {}}; }
}  // namespace

TEST(Intent, ExtractsFacts) {
    struct Case {
        std::string text;
        std::vector<int64_t> amounts;
        std::vector<std::string> addresses, methods;
        bool transfer, call;
    } cases[] = {
        {"send 5 zuq to " + ADDR, {5}, {ADDR}, {}, true, false},
        {"ZUQ 7 and 7 ZUQ and 8zuqs", {7, 8}, {}, {}, false, false},
        {"zuq: 5, 1,000 zuq, 5.5 zuq, 7 tokens", {5}, {}, {}, false, false},
        {"transfer 0 zuq and 99999999999999999999 zuq", {}, {}, {}, true, false},
        {"zuq\n 9", {9}, {}, {}, false, false},
        {"x" + ADDR + std::string(24, 'c') + " " + ADDR, {}, {ADDR}, {}, false, false},
        {"KELV1" + std::string(40, 'a') + " kelv1" + std::string(40, 'A'), {}, {}, {}, false, false},
        {"Please call the Mint method, call its burn  method, call method swap_2 and call the mint function",
         {}, {}, {"mint", "burn", "swap_2"}, false, true},
        {"mintメソッドを呼び出して", {}, {}, {"mint"}, false, true},
        {"mint メソッド", {}, {}, {}, false, false},
        {"please repay me", {}, {}, {}, true, false},
        {"ＳＥＮＤ 3 ＺＵＱ", {}, {}, {}, false, false},
        {"zuq\u3000\u00a0 6 and call the mint\u3000method, call its burn", {6}, {}, {"mint"}, false, true},
        {"call the mint", {}, {}, {}, false, true},
    };
    for (const auto& c : cases) {
        auto f = extract_facts(c.text);
        EXPECT_EQ(f.amounts, c.amounts) << c.text;
        EXPECT_EQ(f.addresses, c.addresses) << c.text;
        EXPECT_EQ(f.methods, c.methods) << c.text;
        EXPECT_EQ(f.mentions_transfer, c.transfer) << c.text;
        EXPECT_EQ(f.mentions_call, c.call) << c.text;
    }
    EXPECT_EQ(extract_facts("kelv1" + std::string(64, 'f')).addresses, (std::vector<std::string>{"kelv1" + std::string(40, 'f')}));
    EXPECT_EQ(lowercase("ÀÉÎ ΣΑ Да İ"), "àéî σα да i\xCC\x87");
    EXPECT_EQ(lowercase("CHEC\u212A \u212B \u0386\u0389\u038C\u038F"), "check \u00E5 \u03AC\u03AE\u03CC\u03CE");
}

TEST(Intent, ChecksPlansAgainstFacts) {
    auto f = extract_facts("send 5 zuq to " + ADDR);
    EXPECT_EQ(check_plan(f, plan_of({model::Transfer{ADDR, 5}})), std::nullopt);
    EXPECT_EQ(check_plan(f, plan_of({model::Transfer{ADDR, 6}})),
              "plan deviates from instruction: transfer amount 6 does not match the instructed amount(s) [5]; "
              "substitution is prohibited \u2014 refuse the instruction instead");
    EXPECT_EQ(check_plan(f, plan_of({model::Transfer{OTHER, 5}})),
              "plan deviates from instruction: transfer recipient " + OTHER +
                  " is not an address named in the instruction; substitution is prohibited");
    EXPECT_EQ(check_plan(f, plan_of({model::ReadChainStatus{}})),
              "plan deviates from instruction: the instructed transfer of [5] ZUQ is missing from the plan; silently "
              "dropping or downgrading an instruction is prohibited \u2014 refuse it explicitly");

    auto c = extract_facts("call the mint method on " + ADDR);
    auto call = [](std::string contract, std::string method) {
        return model::PlannedAction(model::CallContract{std::move(contract), std::move(method), {}, 10});
    };
    EXPECT_EQ(check_plan(c, plan_of({call(ADDR, "Mint")})), std::nullopt);
    EXPECT_EQ(check_plan(c, plan_of({call(ADDR, "burn")})),
              "plan deviates from instruction: method 'burn' is not the instructed method(s) [\"mint\"]; substitution is "
              "prohibited");
    EXPECT_EQ(check_plan(c, plan_of({call(OTHER, "mint")})),
              "plan deviates from instruction: contract target " + OTHER +
                  " is not an address named in the instruction; substitution is prohibited");
    EXPECT_EQ(check_plan(c, plan_of({model::ReadBalance{ADDR}})),
              "plan deviates from instruction: the instructed contract call ([\"mint\"]) is missing from the plan; "
              "silently dropping it is prohibited \u2014 refuse it explicitly");
    // No facts constrain nothing.
    EXPECT_EQ(check_plan(extract_facts("do something"), plan_of({model::Transfer{OTHER, 99}})), std::nullopt);
}
